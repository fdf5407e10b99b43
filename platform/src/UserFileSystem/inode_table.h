// Inode numbers for a volume that never changes: every entry gets one the first time its
// directory is listed or looked into, and keeps it, with its attributes, until the volume
// goes, so the kernel's forgetting needs no bookkeeping. A node is 16 bytes: its directory,
// its place in that directory's listing (which the delegate keeps unchanged while mounted)
// and its attributes (which the delegate keeps too). The names of one hard-linked file
// (attributes with the same hardLinkSet) all answer the inode of the first one met.
//
// A listing asked for by the kernel also has the directories inside it read ahead on
// threads of the table's own, so that a walk down the tree finds its next level ready.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <Foundation/NSError.h>
#include <Foundation/NSFileAttributes.h>
#include <UserFileSystem/GMUserFileSystem.h>

class InodeTable {
public:
    using Ino = uint64_t;
    static constexpr Ino kRoot = 1;

    // With readAhead the delegate is also asked from the table's own thread.
    InodeTable(GMUserFileSystemOperations &delegate, bool readAhead);
    ~InodeTable();
    InodeTable(const InodeTable &) = delete;
    InodeTable &operator=(const InodeTable &) = delete;

    // The volume path of a known inode; nothing for a number never handed out.
    std::optional<std::string> pathOf(Ino ino) const;
    // The attributes of a known inode other than the root; nullptr when there are none.
    const NSFileAttributes *attributesOf(Ino ino) const;
    // The directory holding a known inode; the root for the root (whose parent lies outside
    // the volume) and for a number never handed out.
    Ino parentOf(Ino ino) const;
    struct Place {
        Ino directory;
        size_t index;  // in the directory's listing
    };
    // Where a known inode other than the root is listed; nothing for the root or a number
    // never handed out.
    std::optional<Place> placeOf(Ino ino) const;

    struct Entry {
        std::string_view name;
        Ino ino;
        const NSFileAttributes *attributes;  // nullptr when the delegate had none
    };
    // Reads the directory's entries the first time (on failure, false with the delegate's
    // error in the slot), then calls visit(entry) for each from the first-th on, until it
    // answers false. `readAhead` also reads the directories inside ahead.
    template <class Visit>
    bool forEachEntry(Ino directory, size_t first, bool readAhead, std::optional<NSError> &error, Visit visit);
    // The named entry of the directory, or nothing (with the delegate's error in the slot
    // when the directory cannot be listed).
    std::optional<Entry> child(Ino directory, std::string_view name, std::optional<NSError> &error);

private:
    struct Node {
        uint32_t directory;  // inode of the directory holding it (0 for the root)
        uint32_t index;      // its place in that directory's names
        const NSFileAttributes *attributes;
    };
    struct Directory {
        const std::vector<std::string> *names;
        Ino firstChild;
        std::vector<uint32_t> byName;  // big ones: places in names, in name order
        bool readAhead = false;  // its subdirectories have been queued
    };

    // Reads the directory in if it is not yet; false with the error when it cannot be.
    bool materialize(Ino directory, std::optional<NSError> &error);
    // The inode the kernel sees for the node: its own, or its hard-link set's.
    Ino shownInode(Ino ino) const {
        if (aliases_.empty()) return ino;
        const auto found = aliases_.find(ino);
        return found == aliases_.end() ? ino : found->second;
    }
    std::string pathLocked(Ino ino) const;
    void queueSubdirectories(Ino directory);
    void readAheadLoop();

    GMUserFileSystemOperations &delegate_;
    mutable std::shared_mutex mutex_;
    std::deque<Node> nodes_;  // inode n at n - 1
    std::unordered_map<Ino, Directory> directories_;
    std::unordered_map<uint64_t, Ino> linkSets_;  // a hard-link set's inode
    std::unordered_map<Ino, Ino> aliases_;        // its other names' nodes, to that inode
    std::unordered_set<Ino> reading_;      // directories being read in, by whichever thread
    std::condition_variable_any readDone_;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Ino> queue_;
    bool stopping_ = false;
    std::vector<std::thread> readers_;
};

template <class Visit>
bool InodeTable::forEachEntry(Ino directory, size_t first, bool readAhead, std::optional<NSError> &error,
                              Visit visit) {
    if (!materialize(directory, error))
        return false;
    if (readAhead && !readers_.empty())
        queueSubdirectories(directory);
    std::shared_lock lock(mutex_);
    const Directory &entry = directories_.at(directory);
    for (size_t i = first; i < entry.names->size(); ++i) {
        const Ino ino = entry.firstChild + i;
        if (!visit(Entry{(*entry.names)[i], shownInode(ino), nodes_[ino - 1].attributes}))
            break;
    }
    return true;
}
