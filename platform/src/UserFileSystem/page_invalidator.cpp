#include "page_invalidator.h"

#include <algorithm>

void PageInvalidator::serve(fuse_session *session) {
    std::lock_guard lock(mutex_);
    session_ = session;
}

void PageInvalidator::drop(fuse_ino_t ino) noexcept {
    std::lock_guard lock(mutex_);
    if (stopping_ || !session_)
        return;
    // Called once the read is answered: nothing may be thrown from here. Without room or a
    // thread the pages stay, as they would have.
    try {
        if (std::find(waiting_.begin(), waiting_.end(), ino) == waiting_.end())
            waiting_.push_back(ino);
        if (!thread_.joinable())
            thread_ = std::thread(&PageInvalidator::run, this);
    } catch (...) {
        if (!thread_.joinable())
            waiting_.clear();
        return;
    }
    wake_.notify_one();
}

void PageInvalidator::stopTaking() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
}

void PageInvalidator::stop() {
    std::lock_guard joining(joining_);
    stopTaking();
    // No drop() makes the thread once stopping_ is set, so it is read here without mutex_.
    if (thread_.joinable())
        thread_.join();
}

void PageInvalidator::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_)
            return;
        const fuse_ino_t ino = waiting_.front();
        waiting_.erase(waiting_.begin());
        lock.unlock();
        // Offset 0, length 0: every page, and the attributes (which the kernel asks again).
        fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
        lock.lock();
    }
}
