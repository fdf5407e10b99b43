// Reads one entry's heap bytes in order, a few chunks ahead of the thread that hashes them,
// on a thread of its own: copying out of the page cache then overlaps the hashing, which
// is what a large stored entry waits for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "codec/mapped_buffer.h"
#include "toc/archive.h"

namespace xar {

class HeapReadAhead {
public:
    // The bytes [heapOffset, heapOffset + length) of the heap, read from the start. Throws
    // when no thread or memory can be had.
    HeapReadAhead(const Archive &archive, uint64_t heapOffset, uint64_t length);
    ~HeapReadAhead();
    HeapReadAhead(const HeapReadAhead &) = delete;
    HeapReadAhead &operator=(const HeapReadAhead &) = delete;

    // Bytes before limit may be read (never less than before).
    void allow(uint64_t limit);
    // The next chunk, which starts where the one before ended and lies below the limit;
    // waits for it. Empty when its read failed: nothing comes after it. Valid until release().
    std::span<const uint8_t> next();
    void release();

private:
    void run();

    static constexpr size_t kSlots = 4;
    const Archive &archive_;
    const uint64_t heapOffset_, length_;
    MappedBuffer buffer_;  // kSlots chunks, used as a ring
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t limit_ = 0, readTo_ = 0;
    size_t first_ = 0, count_ = 0;  // the ring's filled slots, and their sizes
    size_t sizes_[kSlots] = {};
    bool failed_ = false, stopping_ = false;
    std::thread thread_;
};

}  // namespace xar
