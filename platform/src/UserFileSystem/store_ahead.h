// Stores files in the kernel's page cache before they are read, on a thread of its own, so
// that a walk reading a directory's files one after another (tar, cp -a) reads them without
// a round trip each. Once a file is read from its start, the small regular files after it
// in its directory's listing, up to a window of bytes, are read through the delegate (an
// open of their own) and handed to the kernel (notify_store), each once while mounted. The
// kernel may drop them again like any page; a file it has dropped is simply read again.
// A directory listed during a walk has its first files stored as the listing ends.
// Only for a volume with no-open mode: otherwise every open would ask the server anyway.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fuse_lowlevel.h>

#include <UserFileSystem/GMUserFileSystem.h>

#include "inode_table.h"

class StoreAhead {
public:
    StoreAhead() = default;
    ~StoreAhead() { stop(); }
    StoreAhead(const StoreAhead &) = delete;
    StoreAhead &operator=(const StoreAhead &) = delete;

    // The session whose kernel keeps the pages and the volume's delegate and inodes, before
    // the first read: files of up to `largest` bytes are stored, `window` bytes ahead of a
    // reader at most.
    void serve(fuse_session *session, GMUserFileSystemOperations &delegate, InodeTable &inodes, uint64_t largest,
               uint64_t window);
    // A file was read from its start: the ones after it are wanted soon. The latest ask wins
    // over one still waiting, as the reader has moved on. Never throws.
    void readFromStart(InodeTable::Ino ino) noexcept;
    // The kernel has had the whole listing of the directory (its inodes are known to it):
    // during a walk, its first files are wanted next, and the first of them are stored
    // before this returns (before the end of the listing is answered). Never throws.
    void listed(InodeTable::Ino directory) noexcept;
    // Ends the thread, after the file it is storing: while the session is still served (a
    // store waits for the reads of its pages in flight), or once the kernel has ended it.
    void stop();

private:
    struct Ask {
        InodeTable::Ino directory;
        size_t from;  // the place in its listing after the file read
    };
    struct File {
        InodeTable::Ino ino;
        uint64_t size;
    };
    void ask(Ask asked) noexcept;  // under mutex_
    // The files to store for an ask, up to window bytes, each marked stored as it is chosen.
    std::vector<File> choose(const Ask &ask, uint64_t window);
    void run();
    void storeOne(InodeTable::Ino ino, uint64_t size, std::vector<char> &buffer);
    bool markStored(InodeTable::Ino ino);  // false when it was already

    // Set by serve(), before the thread is made.
    fuse_session *session_ = nullptr;
    GMUserFileSystemOperations *delegate_ = nullptr;
    InodeTable *inodes_ = nullptr;
    uint64_t largest_ = 0, window_ = 0;
    // Taken inside the inode table's lock (while a listing is looked through), never around it.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Ask> waiting_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point lastRead_;  // of a file from its start
    std::vector<bool> stored_;  // by inode, under mutex_
    std::thread thread_;  // made by the first ask; joined by stop() alone
    std::mutex joining_;
};
