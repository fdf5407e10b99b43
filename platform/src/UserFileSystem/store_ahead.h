// Stores files in the kernel's page cache before a walk reads them, on a thread of its own,
// so that tar or cp -a of a whole tree reads its files without a round trip each, and the
// pages are made on a spare core instead of the walker's. A walk goes depth first through
// the listings in their order; the store goes the same way ahead of it, a piece of a file
// at a time, read through the delegate (an open of its own) and handed to the kernel
// (notify_store). It goes only where the kernel knows the inodes: into a directory once
// the kernel has had its whole listing. Once the volume is mounted, the store lists a
// subdirectory it comes to through the volume itself, and reads its links there, so that
// the kernel keeps them and the walk finds them too; before, it waits until the walk has
// listed it. It goes at most a window of bytes past the walk's last request; the walk's
// next request (a read, a listing, a link) shows where it is, and the store jumps there
// when it is behind. Each file is stored once while mounted; pages the kernel drops are
// read again. Only for a volume with no-open mode, where no open asks the server anyway.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fuse_lowlevel.h>
#include <sys/types.h>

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
    // Once the volume is mounted at path, as device: the store may list through it.
    void walkThrough(std::string path, dev_t device);
    // The kernel asked for size bytes of a file at offset: the walk is there. Never throws.
    void read(InodeTable::Ino ino, uint64_t offset, uint64_t size) noexcept;
    // The kernel asked for a link's text for the thread requester: the walk goes on.
    // Never throws.
    void readLink(pid_t requester) noexcept;
    // The kernel has had the whole listing of the directory (its inodes are known to it),
    // for the thread requester: during a walk, its files are wanted next, and the first of
    // them are stored before this returns (before the end of the listing is answered).
    // Never throws.
    void listed(InodeTable::Ino directory, pid_t requester) noexcept;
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
    // Lists a directory, or reads a link, through the mounted volume, for the kernel to
    // keep; false when it cannot.
    bool listThroughVolume(InodeTable::Ino directory);
    void readLinkThroughVolume(InodeTable::Ino link);
    // Has the subdirectories of a directory the store goes into listed, and its links read,
    // through the volume, once, on a thread of their own: the walk finds them kept when it
    // gets to them.
    void listAheadIn(InodeTable::Ino directory);
    void listAhead();  // the lister's thread
    void listInside(InodeTable::Ino directory);
    bool ownThread(pid_t requester) const;  // one of the store's, whose requests are no walk's
    // The volume path of a known inode as a path under the mount point, opened no further
    // than the volume itself; nothing before walkThrough().
    std::optional<std::string> mountedPathOf(InodeTable::Ino ino);
    void storeFirstFiles(InodeTable::Ino directory, uint64_t bytes) noexcept;
    void jumpLocked(Position to);  // under mutex_
    bool markStoredLocked(InodeTable::Ino ino);  // false when it was already; under mutex_
    bool isListedLocked(InodeTable::Ino directory) const;

    // Set by serve(), before the thread is made.
    fuse_session *session_ = nullptr;
    GMUserFileSystemOperations *delegate_ = nullptr;
    InodeTable *inodes_ = nullptr;
    uint64_t window_ = 0;
    std::string mountPath_;  // set by walkThrough(), before the thread lists through it
    dev_t device_ = 0;
    std::atomic<bool> mounted_ = false;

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
    std::deque<InodeTable::Ino> toList_;  // directories whose insides the lister lists
    std::condition_variable listerWake_;
    std::atomic<pid_t> storeTid_ = 0, listerTid_ = 0;

    // The thread's own.
    Position cursor_{InodeTable::kRoot, 0, 0};
    std::unique_ptr<File> file_;  // the file at the cursor, open while it is stored
    std::vector<bool> listedAhead_;  // directories whose insides were listed, by inode

    std::thread thread_;  // made by the first read; joined by stop() alone
    std::thread lister_;  // made by thread_
    std::mutex joining_;
};
