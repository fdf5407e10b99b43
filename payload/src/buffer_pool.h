// Buffers of one size handed round between a pass's decoders and its sink: fresh pages
// for every chunk would cost a page fault and a zeroed page each 4 KiB of output, more
// than a fifth of the time ISA-L takes to inflate them.
#pragma once

#include <mutex>
#include <vector>

#include "codec/mapped_buffer.h"

namespace payload {

class BufferPool {
public:
    explicit BufferPool(size_t size) : size_(size) {}
    // One of size bytes (not zeroed when it comes back round); throws std::bad_alloc.
    xar::MappedBuffer take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                xar::MappedBuffer buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
        }
        return xar::MappedBuffer(size_);
    }
    void give(xar::MappedBuffer buffer) {
        if (buffer.size() != size_) return;
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
    }

private:
    const size_t size_;
    std::mutex mutex_;
    std::vector<xar::MappedBuffer> free_;
};

}  // namespace payload
