// Stores files in the kernel's page cache before a walk reads them, on a thread of its own,
// so that tar or cp -a of a whole tree reads its files without a round trip each, and the
// pages are made on a spare core instead of the walker's. A walk goes depth first through
// the listings in their order; the store goes the same way ahead of it, a piece of a file
// at a time, read through the delegate (an open of its own) and handed to the kernel
// (notify_store). It goes only where the kernel knows the inodes: into a directory once
// the kernel has had its whole listing, so it waits at each subdirectory until the walk has
// listed it. It stores at most a window of bytes past the walk's last request; the walk's
// next request (a read, a listing) shows where it is, and the store jumps there when it is
// behind. Each file is stored once while mounted; pages the kernel drops are read again.
// Only for a volume with no-open mode: otherwise every open would ask the server anyway.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fuse_lowlevel.h>

#include <UserFileSystem/GMUserFileSystem.h>

#include "inode_table.h"

class StoreAhead {
public:
    StoreAhead();
    ~StoreAhead();
    StoreAhead(const StoreAhead &) = delete;
    StoreAhead &operator=(const StoreAhead &) = delete;

    // The session whose kernel keeps the pages and the volume's delegate and inodes, before
    // the first read: at most `window` bytes are stored past the walk's last request.
    void serve(fuse_session *session, GMUserFileSystemOperations &delegate, InodeTable &inodes, uint64_t window);
    // The kernel asked for size bytes of a file at offset: the walk is there. Never throws.
    void read(InodeTable::Ino ino, uint64_t offset, uint64_t size) noexcept;
    // The kernel has had the whole listing of the directory (its inodes are known to it):
    // during a walk, its files are wanted next. Never throws.
    void listed(InodeTable::Ino directory) noexcept;
    // Ends the thread, after the piece it is storing: while the session is still served (a
    // store waits for the reads of its pages in flight), or once the kernel has ended it.
    void stop();

private:
    // Where the store is in the walk: the entry at index of directory's listing, and the
    // offset in it when it is a file being stored.
    struct Position {
        InodeTable::Ino directory;
        size_t index;
        uint64_t offset;
    };
    struct File;
    // Stores the piece at the cursor, or moves it on; false when it has to wait for the walk
    // (a subdirectory not listed yet, the end of the volume).
    bool step(std::vector<char> &buffer);
    void run();
    // Stores [offset, offset + size) of a known file, read through the delegate; false when
    // the delegate fails or comes short (its reader gets the error then).
    bool storePiece(File &file, uint64_t offset, uint64_t size, std::vector<char> &buffer);
    void jumpLocked(Position to);  // under mutex_
    bool markStoredLocked(InodeTable::Ino ino);  // false when it was already; under mutex_
    bool isListedLocked(InodeTable::Ino directory) const;

    // Set by serve(), before the thread is made.
    fuse_session *session_ = nullptr;
    GMUserFileSystemOperations *delegate_ = nullptr;
    InodeTable *inodes_ = nullptr;
    uint64_t window_ = 0;

    // Taken inside the inode table's lock (while a listing is looked through), never around it.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> asked_ = false;  // set with any of the below, for the thread awake
    std::optional<Position> jump_;  // where the walk was seen ahead of the store
    bool going_ = false;            // the store has somewhere to go
    uint64_t allowance_ = 0;        // bytes it may store before the walk shows itself again
    struct ReaderAt {
        InodeTable::Ino ino = 0;
        uint64_t end = 0;
    } readerAt_;  // the end of the walk's last read, for a file stored while it is read
    std::chrono::steady_clock::time_point lastRead_;
    std::vector<bool> stored_;  // files, by inode
    std::vector<bool> listed_;  // directories, by inode

    // The thread's own.
    Position cursor_{InodeTable::kRoot, 0, 0};
    std::unique_ptr<File> file_;  // the file at the cursor, open while it is stored

    std::thread thread_;  // made by the first read; joined by stop() alone
    std::mutex joining_;
};
