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

// One member per attribute key; a key that is absent is an empty optional.
struct NSFileAttributes {
    NSFileAttributeType NSFileType = NSFileTypeUnknown;
    std::optional<int64_t> NSFileSize;
    std::optional<NSDate> NSFileModificationDate;
    std::optional<long> NSFilePosixPermissions;

    friend bool operator==(const NSFileAttributes &, const NSFileAttributes &) = default;
};
