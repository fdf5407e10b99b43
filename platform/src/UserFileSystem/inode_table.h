// Inode numbers for a volume that never changes: every entry gets one the first time the
// kernel meets it (in a listing or a lookup) and keeps it until the volume goes, so the
// kernel's forgetting needs no bookkeeping. A node is 8 bytes: its directory and its place
// in that directory's listing, which the delegate keeps unchanged while mounted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Foundation/NSError.h>
#include <UserFileSystem/GMUserFileSystem.h>

class InodeTable {
public:
    using Ino = uint64_t;
    static constexpr Ino kRoot = 1;

    explicit InodeTable(GMUserFileSystemOperations &delegate) : delegate_(delegate), nodes_(1) {}

    // The volume path of a known inode; nothing for a number never handed out.
    std::optional<std::string> pathOf(Ino ino) const;

    // A directory's entries, numbered: names[i] has inode firstChild + i.
    struct Listing {
        const std::vector<std::string> *names = nullptr;
        Ino firstChild = 0;
    };
    // Asks the delegate for the directory's names the first time, numbering its entries;
    // on failure, nothing with the delegate's error in the slot.
    std::optional<Listing> listing(Ino directory, const std::string &path, std::optional<NSError> &error);
    // The inode of the named entry, 0 when the directory has no such entry.
    Ino child(Ino directory, const std::string &path, std::string_view name, std::optional<NSError> &error);

private:
    struct Node {
        uint32_t directory;  // inode of the directory holding it (0 for the root)
        uint32_t index;      // its place in that directory's names
    };
    struct Directory {
        const std::vector<std::string> *names;
        Ino firstChild;
        std::unique_ptr<std::unordered_map<std::string_view, uint32_t>> byName;  // big ones
    };

    GMUserFileSystemOperations &delegate_;
    mutable std::shared_mutex mutex_;
    std::vector<Node> nodes_;  // inode n at n - 1
    std::unordered_map<Ino, Directory> directories_;
};
