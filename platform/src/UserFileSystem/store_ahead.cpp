#include "store_ahead.h"

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>

namespace {
// How far down a listing one ask looks, so that a huge directory of large files costs little.
constexpr size_t kMostLooked = 4096;
// A listing read this soon after a file was is a walk going on into the directory.
constexpr std::chrono::seconds kWalkPause{1};
// Stored before a listing's end is answered: the first file or so that the walk reads next.
constexpr uint64_t kStoredBeforeTheEnd = 64 << 10;
}  // namespace

void StoreAhead::serve(fuse_session *session, GMUserFileSystemOperations &delegate, InodeTable &inodes,
                       uint64_t largest, uint64_t window) {
    std::lock_guard lock(mutex_);
    session_ = session;
    delegate_ = &delegate;
    inodes_ = &inodes;
    largest_ = largest;
    window_ = window;
}

void StoreAhead::readFromStart(InodeTable::Ino ino) noexcept {
    InodeTable *inodes;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !session_)
            return;
        inodes = inodes_;
    }
    // Not under mutex_, which the thread takes while it holds the table's lock.
    const std::optional<InodeTable::Place> place = inodes->placeOf(ino);
    if (!place)
        return;
    std::lock_guard lock(mutex_);
    lastRead_ = std::chrono::steady_clock::now();
    ask(Ask{place->directory, place->index + 1});
}

void StoreAhead::listed(InodeTable::Ino directory) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !session_ || std::chrono::steady_clock::now() - lastRead_ > kWalkPause)
            return;
    }
    // The first files now, before the walk has the end of the listing: it reads them next.
    try {
        std::vector<char> buffer;
        for (const File &file : choose(Ask{directory, 0}, kStoredBeforeTheEnd)) {
            storeOne(file.ino, file.size, buffer);
        }
    } catch (...) {
        // Out of memory: they are read when they are asked for.
    }
    std::lock_guard lock(mutex_);
    ask(Ask{directory, 0});
}

void StoreAhead::ask(Ask asked) noexcept {
    if (stopping_)
        return;
    // Nothing may be thrown from here: without a thread the files are read as they come.
    try {
        if (!thread_.joinable())
            thread_ = std::thread(&StoreAhead::run, this);
    } catch (...) {
        return;
    }
    waiting_ = asked;
    wake_.notify_one();
}

void StoreAhead::stop() {
    std::lock_guard joining(joining_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
}

bool StoreAhead::markStored(InodeTable::Ino ino) {
    if (ino >= stored_.size())
        stored_.resize(std::max<size_t>(ino + 1, stored_.size() * 2));
    if (stored_[ino])
        return false;
    stored_[ino] = true;
    return true;
}

void StoreAhead::run() {
    std::vector<char> buffer;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || waiting_; });
        if (stopping_)
            return;
        const Ask ask = *waiting_;
        waiting_.reset();
        lock.unlock();
        try {
            const std::vector<File> files = choose(ask, window_);
            for (const File &file : files) {
                {
                    std::lock_guard checking(mutex_);
                    // A reader gone to another directory wants those files now.
                    if (stopping_ || (waiting_ && waiting_->directory != ask.directory))
                        break;
                }
                storeOne(file.ino, file.size, buffer);
            }
        } catch (...) {
            // Out of memory: what was not stored is read when it is asked for.
        }
        lock.lock();
    }
}

std::vector<StoreAhead::File> StoreAhead::choose(const Ask &ask, uint64_t window) {
    // Each file is taken as it is chosen; the listing is read under the table's lock, the
    // files after it.
    std::vector<File> files;
    uint64_t bytes = 0;
    size_t looked = 0;
    std::optional<NSError> error;
    inodes_->forEachEntry(ask.directory, ask.from, false, error, [&](const InodeTable::Entry &entry) {
        if (++looked > kMostLooked)
            return false;
        const NSFileAttributes *attributes = entry.attributes;
        if (!attributes)
            return true;
        // A walk goes into a directory, or reads a large file, before the files after it:
        // they are asked for again once it has come back.
        if (attributes->NSFileType == NSFileAttributeType::Directory)
            return false;
        if (attributes->NSFileType != NSFileAttributeType::Regular)
            return true;
        const int64_t size = attributes->NSFileSize.value_or(0);
        if (size > 0 && static_cast<uint64_t>(size) > largest_)
            return false;
        if (size <= 0)
            return true;
        if (bytes + static_cast<uint64_t>(size) > window)
            return false;
        std::lock_guard marking(mutex_);
        if (markStored(entry.ino)) {
            files.push_back({entry.ino, static_cast<uint64_t>(size)});
            bytes += static_cast<uint64_t>(size);
        }
        return true;
    });
    return files;
}

void StoreAhead::storeOne(InodeTable::Ino ino, uint64_t size, std::vector<char> &buffer) {
    const std::optional<std::string> path = inodes_->pathOf(ino);
    if (!path)
        return;
    std::shared_ptr<GMUserData> userData;
    std::optional<NSError> error;
    if (!delegate_->openFileAtPath(*path, O_RDONLY, userData, error))
        return;
    buffer.resize(size);
    uint64_t have = 0;
    while (have < size) {
        const ssize_t n = delegate_->readFileAtPath(*path, userData.get(), buffer.data() + have, size - have,
                                                   static_cast<off_t>(have), error);
        if (n <= 0)
            break;
        have += static_cast<uint64_t>(n);
    }
    delegate_->releaseFileAtPath(*path, userData.get());
    // A file that fails or comes short is left for its reader, who gets the error then.
    if (have != size)
        return;
    fuse_bufvec bytes = FUSE_BUFVEC_INIT(size);
    bytes.buf[0].mem = buffer.data();
    // ENOENT: the kernel has forgotten the inode, and will look it up again before a read.
    fuse_lowlevel_notify_store(session_, ino, 0, &bytes, FUSE_BUF_NO_SPLICE);
}
