// File types and the attribute dictionary that describes one filesystem entry.
#pragma once

#include <cstdint>
#include <optional>

#include <Foundation/NSDate.h>

enum class NSFileAttributeType : uint8_t {
    Regular,
    Directory,
    CharacterSpecial,
    BlockSpecial,
    Socket,
    Unknown,
};

inline constexpr NSFileAttributeType NSFileTypeRegular = NSFileAttributeType::Regular;
inline constexpr NSFileAttributeType NSFileTypeDirectory = NSFileAttributeType::Directory;
inline constexpr NSFileAttributeType NSFileTypeCharacterSpecial = NSFileAttributeType::CharacterSpecial;
inline constexpr NSFileAttributeType NSFileTypeBlockSpecial = NSFileAttributeType::BlockSpecial;
inline constexpr NSFileAttributeType NSFileTypeSocket = NSFileAttributeType::Socket;
inline constexpr NSFileAttributeType NSFileTypeUnknown = NSFileAttributeType::Unknown;

// Kinds of entry that the file types above have no constant for: their NSFileType is
// NSFileTypeUnknown, and this tells what they are.
enum class NSFileTypeBeyond : uint8_t {
    None,
    SymbolicLink,
    Fifo,
};

// One member per attribute key; a key that is absent is an empty optional.
struct NSFileAttributes {
    NSFileAttributeType NSFileType = NSFileTypeUnknown;
    std::optional<int64_t> NSFileSize;
    std::optional<NSDate> NSFileModificationDate;
    std::optional<long> NSFilePosixPermissions;

    // Beside those keys, what a volume shows that they have no constant for. Every default
    // means "nothing of the kind", so an entry that needs none of it leaves them be.
    NSFileTypeBeyond typeBeyond = NSFileTypeBeyond::None;
    bool hasExtendedAttributes = false;  // whether the entry has any to list
    uint32_t NSFileReferenceCount = 1;   // the names of a hard-linked file
    // A device's number (st_rdev), as MacFUSE takes the key; 32 bits, as FUSE carries it.
    uint32_t NSFileDeviceIdentifier = 0;
    uint32_t hardLinkSet = 0;  // shared by the names of one hard-linked file, which share an inode

    friend bool operator==(const NSFileAttributes &, const NSFileAttributes &) = default;
};
