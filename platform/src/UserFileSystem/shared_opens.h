// One open per file, for a volume whose kernel opens and closes files without a word to the
// host (its no-open mode: two round trips fewer per file, which is most of what a walk of
// many small files costs). The open is made by the file's first read and shared by every
// descriptor on the file; it is released once more files are open than the table keeps
// (the one read least recently first), or when the volume goes. A read holds its open, so
// a release waits for the reads of it in flight.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <Foundation/NSError.h>
#include <UserFileSystem/GMUserFileSystem.h>

#include "inode_table.h"
#include "open_file.h"

class SharedOpens {
public:
    SharedOpens(GMUserFileSystemOperations &delegate, const InodeTable &inodes, size_t kept)
        : delegate_(delegate), inodes_(inodes), kept_(kept) {}
    SharedOpens(const SharedOpens &) = delete;
    SharedOpens &operator=(const SharedOpens &) = delete;

    // The file's open, made now when it has none: nullptr with the delegate's error (ENOENT
    // for a number never handed out) when it cannot be opened.
    std::shared_ptr<OpenFile> of(InodeTable::Ino ino, std::optional<NSError> &error);

private:
    struct Kept {
        std::shared_ptr<OpenFile> file;
        std::list<InodeTable::Ino>::iterator place;  // in recent_
    };

    GMUserFileSystemOperations &delegate_;
    const InodeTable &inodes_;
    const size_t kept_;
    std::mutex mutex_;
    std::unordered_map<InodeTable::Ino, Kept> opens_;
    std::list<InodeTable::Ino> recent_;  // most recently read first
};
