/*
 * A ring of four 1 MiB slots between one reading thread and one consumer. allow() raises the
 * limit, run() fills slots up to it, next() waits for the oldest filled slot and release() frees
 * it for reuse. Both sides sleep on one condition variable, so each change of the shared state
 * notifies all.
 */
#include "access/heap_read_ahead.h"

#include <pthread.h>

#include <algorithm>

namespace xar {

namespace {

constexpr size_t kChunk = 1024 * 1024;

}  // namespace

HeapReadAhead::HeapReadAhead(const Archive &archive, uint64_t heapOffset, uint64_t length)
    : archive_(archive), heapOffset_(heapOffset), length_(length),
      buffer_(kSlots * kChunk) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "xar-heap");
        run();
    });
}

HeapReadAhead::~HeapReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void HeapReadAhead::allow(uint64_t limit) {
    {
        std::lock_guard lock(mutex_);
        if (limit <= limit_) return;
        limit_ = std::min(limit, length_);
    }
    changed_.notify_all();
}

std::span<const uint8_t> HeapReadAhead::next() {
    std::unique_lock lock(mutex_);
    // Chunks read before a failure are still handed out; the empty span comes once they are
    // released. Unless allow() has gone past the last chunk, this keeps waiting.
    changed_.wait(lock, [&] { return count_ > 0 || failed_; });
    if (count_ == 0) return {};
    return {buffer_.data() + first_ * kChunk, sizes_[first_]};
}

void HeapReadAhead::release() {
    {
        std::lock_guard lock(mutex_);
        first_ = (first_ + 1) % kSlots;
        // Only for a chunk that next() returned: at zero the unsigned count would wrap.
        --count_;
    }
    changed_.notify_all();
}

void HeapReadAhead::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || (!failed_ && count_ < kSlots && readTo_ < limit_); });
        if (stopping_) return;
        // With first_ at 3 and count_ at 2, the next free slot is 5 % 4 = 1.
        const size_t slot = (first_ + count_) % kSlots;
        const uint64_t from = readTo_;
        // A limit of 1.5 MiB gives chunks of 1 MiB and 0.5 MiB, hence the length kept per slot.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, limit_ - from));
        lock.unlock();
        // The slot is free until it is counted in.
        const bool read = archive_.readHeap(heapOffset_ + from, {buffer_.data() + slot * kChunk, n});
        lock.lock();
        if (read) {
            sizes_[slot] = n;
            readTo_ = from + n;
            ++count_;
        } else {
            failed_ = true;
        }
        changed_.notify_all();
    }
}

}  // namespace xar
