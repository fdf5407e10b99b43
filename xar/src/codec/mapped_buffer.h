// A buffer of its own pages, straight from mmap: freed, it goes back to the system at
// once. The readers' windows, inputs and checkpoints come and go by the MiB on many
// threads; from the heap, each thread's arena would keep what they freed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace xar {

class MappedBuffer {
public:
    MappedBuffer() = default;
    // size bytes, zeroed; throws std::bad_alloc when no pages can be had.
    explicit MappedBuffer(size_t size) : size_(size) {
        if (size == 0) return;
        void *pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<uint8_t *>(pages);
    }
    ~MappedBuffer() {
        if (data_) munmap(data_, size_);
    }
    MappedBuffer(MappedBuffer &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedBuffer &operator=(MappedBuffer &&other) noexcept {
        if (this != &other) {
            MappedBuffer gone(std::move(*this));
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    MappedBuffer(const MappedBuffer &) = delete;
    MappedBuffer &operator=(const MappedBuffer &) = delete;

    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace xar
