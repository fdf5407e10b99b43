#include "store_ahead.h"

#include <fcntl.h>

#include <algorithm>
#include <string>

namespace {
// What one store hands the kernel at most: a large file goes in pieces, so that the walk
// finds its start stored while its end is still being read.
constexpr uint64_t kPiece = 1 << 20;
// Entries looked through under one hold of the table's lock, so that a huge listing of
// links and empty files does not keep the table's writers waiting.
constexpr size_t kMostLooked = 4096;
// A listing read this soon after a file was is a walk going on into the directory.
constexpr std::chrono::seconds kWalkPause{1};
// How long the thread stays awake once it has nothing to store.
constexpr std::chrono::microseconds kWatchFor{200};
}  // namespace

// A file being stored, with the delegate's open of it.
struct StoreAhead::File {
    GMUserFileSystemOperations &delegate;
    InodeTable::Ino ino;
    uint64_t size;
    std::string path;
    std::shared_ptr<GMUserData> userData;
    bool open = false;

    File(GMUserFileSystemOperations &delegate, InodeTable::Ino ino, uint64_t size, std::string path)
        : delegate(delegate), ino(ino), size(size), path(std::move(path)) {
        std::optional<NSError> error;
        open = delegate.openFileAtPath(this->path, O_RDONLY, userData, error);
    }
    ~File() {
        if (open)
            delegate.releaseFileAtPath(path, userData.get());
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
};

StoreAhead::StoreAhead() = default;
StoreAhead::~StoreAhead() { stop(); }

void StoreAhead::serve(fuse_session *session, GMUserFileSystemOperations &delegate, InodeTable &inodes,
                       uint64_t window) {
    std::lock_guard lock(mutex_);
    session_ = session;
    delegate_ = &delegate;
    inodes_ = &inodes;
    window_ = window;
}

void StoreAhead::read(InodeTable::Ino ino, uint64_t offset, uint64_t size) noexcept {
    InodeTable *inodes;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !session_)
            return;
        inodes = inodes_;
    }
    // Not under mutex_, which the thread takes while it holds the table's lock.
    const std::optional<InodeTable::Place> place = inodes->placeOf(ino);
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;  // stop() may have found no thread to join already
    lastRead_ = std::chrono::steady_clock::now();
    allowance_ = window_;
    readerAt_ = {ino, offset + size};
    // A file that the store has not had: the walk is ahead of it, or somewhere else. The
    // rest of the file comes next, then the files after it.
    if (place && !(ino < stored_.size() && stored_[ino]))
        jumpLocked({place->directory, place->index, offset + size});
    going_ = true;
    asked_ = true;
    try {
        if (!thread_.joinable())
            thread_ = std::thread(&StoreAhead::run, this);
    } catch (...) {
        return;  // without a thread the files are read as they come
    }
    wake_.notify_one();
}

void StoreAhead::listed(InodeTable::Ino directory) noexcept {
    std::lock_guard lock(mutex_);
    if (stopping_ || !session_)
        return;
    try {
        if (directory >= listed_.size())
            listed_.resize(std::max<size_t>(directory + 1, listed_.size() * 2));
        listed_[directory] = true;
    } catch (...) {
        return;
    }
    // Listed with no walk going on (ls, a file manager's window): nothing is wanted.
    if (!thread_.joinable() || std::chrono::steady_clock::now() - lastRead_ > kWalkPause)
        return;
    // Not stored here, before the end of the listing is answered: the walk would wait for
    // it, and the thread, awake, comes to the first files while the walk takes the answer in.
    allowance_ = window_;
    jumpLocked({directory, 0, 0});
    wake_.notify_one();
}

void StoreAhead::stop() {
    std::lock_guard joining(joining_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        asked_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
}

void StoreAhead::jumpLocked(Position to) {
    jump_ = to;
    going_ = true;
    asked_ = true;
}

bool StoreAhead::markStoredLocked(InodeTable::Ino ino) {
    if (ino >= stored_.size())
        stored_.resize(std::max<size_t>(ino + 1, stored_.size() * 2));
    if (stored_[ino])
        return false;
    stored_[ino] = true;
    return true;
}

bool StoreAhead::isListedLocked(InodeTable::Ino directory) const {
    return directory < listed_.size() && listed_[directory];
}

void StoreAhead::run() {
    std::vector<char> buffer;
    std::unique_lock lock(mutex_);
    const auto wanted = [&] { return stopping_ || (going_ && allowance_ > 0); };
    for (;;) {
        if (!wanted()) {
            // A walk asks again within microseconds: the thread watches for it awake a
            // while, as waking a sleeping one costs more than storing a small file.
            asked_ = false;
            lock.unlock();
            for (const auto until = std::chrono::steady_clock::now() + kWatchFor;
                 !asked_.load() && std::chrono::steady_clock::now() < until;)
                std::this_thread::yield();
            lock.lock();
            wake_.wait(lock, wanted);
        }
        if (stopping_)
            break;
        lock.unlock();
        bool more = false;
        try {
            more = step(buffer);
        } catch (...) {
            // Out of memory: what was not stored is read when it is asked for.
        }
        lock.lock();
        if (!more && !jump_)
            going_ = false;
    }
    lock.unlock();
    file_.reset();
}

bool StoreAhead::step(std::vector<char> &buffer) {
    {
        std::lock_guard lock(mutex_);
        if (jump_) {
            cursor_ = *jump_;
            jump_.reset();
            file_.reset();
        }
        // The walk reads this file itself already: the store goes on past its read.
        if (file_ && readerAt_.ino == file_->ino)
            cursor_.offset = std::max(cursor_.offset, readerAt_.end);
    }
    if (file_) {
        if (cursor_.offset >= file_->size || !file_->open) {
            file_.reset();
            cursor_ = {cursor_.directory, cursor_.index + 1, 0};
            return true;
        }
        const uint64_t piece = std::min(kPiece, file_->size - cursor_.offset);
        if (!storePiece(*file_, cursor_.offset, piece, buffer)) {
            cursor_.offset = file_->size;  // its reader gets the error
            return true;
        }
        cursor_.offset += piece;
        std::lock_guard lock(mutex_);
        allowance_ -= std::min(allowance_, piece);
        return true;
    }

    // The next entry worth a step: a file not stored yet, or a directory.
    enum class Found { Nothing, Directory, File } found = Found::Nothing;
    InodeTable::Ino ino = 0;
    uint64_t size = 0;
    size_t looked = 0;
    std::optional<NSError> error;
    const bool listing = inodes_->forEachEntry(
        cursor_.directory, cursor_.index, false, error, [&](const InodeTable::Entry &entry) {
            if (++looked > kMostLooked)
                return false;
            const NSFileAttributes *attributes = entry.attributes;
            if (attributes && attributes->NSFileType == NSFileAttributeType::Directory) {
                found = Found::Directory;
                ino = entry.ino;
                return false;
            }
            if (attributes && attributes->NSFileType == NSFileAttributeType::Regular &&
                attributes->NSFileSize.value_or(0) > 0) {
                std::lock_guard lock(mutex_);
                if (markStoredLocked(entry.ino)) {
                    found = Found::File;
                    ino = entry.ino;
                    size = static_cast<uint64_t>(*attributes->NSFileSize);
                    return false;
                }
            }
            ++cursor_.index;
            cursor_.offset = 0;
            return true;
        });
    if (!listing)
        return false;
    switch (found) {
    case Found::File: {
        std::optional<std::string> path = inodes_->pathOf(ino);
        if (!path) {
            cursor_ = {cursor_.directory, cursor_.index + 1, 0};
            return true;
        }
        file_ = std::make_unique<File>(*delegate_, ino, size, std::move(*path));
        return true;
    }
    case Found::Directory: {
        std::lock_guard lock(mutex_);
        // The kernel learns the inodes inside only from the listing: the walk lists it
        // when it gets there, and the store goes on from there then.
        if (!isListedLocked(ino))
            return false;
        cursor_ = {ino, 0, 0};
        return true;
    }
    case Found::Nothing:
        break;
    }
    if (looked > kMostLooked)
        return true;  // more of this listing at the next step
    // The end of the listing: on after the directory in its own.
    const std::optional<InodeTable::Place> place = inodes_->placeOf(cursor_.directory);
    if (!place)
        return false;  // the end of the volume
    cursor_ = {place->directory, place->index + 1, 0};
    return true;
}

bool StoreAhead::storePiece(File &file, uint64_t offset, uint64_t size, std::vector<char> &buffer) {
    buffer.resize(size);
    uint64_t have = 0;
    std::optional<NSError> error;
    while (have < size) {
        const ssize_t n = delegate_->readFileAtPath(file.path, file.userData.get(), buffer.data() + have,
                                                   size - have, static_cast<off_t>(offset + have), error);
        if (n <= 0)
            return false;
        have += static_cast<uint64_t>(n);
    }
    fuse_bufvec bytes = FUSE_BUFVEC_INIT(size);
    bytes.buf[0].mem = buffer.data();
    // ENOENT: the kernel has forgotten the inode, and will look it up again before a read.
    return fuse_lowlevel_notify_store(session_, file.ino, static_cast<off_t>(offset), &bytes,
                                      FUSE_BUF_NO_SPLICE) == 0;
}
