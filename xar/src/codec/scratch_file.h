// An unlinked temporary file under $TMPDIR for decoded bytes kept at their own offsets, so
// that reading them again is a pread from the page cache instead of a decode (the pages are
// the kernel's to drop, outside the process's memory). It holds at most the bytes asked
// for, half the free space of its file system when made, and what the process's cap has
// left. A write that fails (no space, a quota, a short write) ends the writing for good;
// what is held still reads. The file goes with the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace xar {

class ScratchFile {
public:
    // What all the files of the process may hold between them: an Xcode's payload whole
    // (the largest installer there is, about 12 GB decoded) with room for a second volume's,
    // while half the free space bounds it on a small disk.
    static constexpr uint64_t kProcessCap = uint64_t{16} << 30;

    // A file for up to size bytes, and no more than its share of half the free space where
    // it lies (one of `shares` files made together); !valid() when none could be made, or
    // there is no room.
    explicit ScratchFile(uint64_t size, unsigned shares = 1);
    ~ScratchFile();
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    bool valid() const { return fd_ >= 0; }
    uint64_t limit() const { return limit_; }
    // Bytes written and not released.
    uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    // Whether writes may still go in.
    bool writing() const { return writing_.load(std::memory_order_relaxed); }

    enum class Write { Done, NoRoom, Failed };
    // bytes at offset, all of them. NoRoom: past the file's limit or the process's cap,
    // nothing written (releasing bytes makes room); Failed: nothing more is ever written.
    // Safe from any number of threads at once for ranges that do not overlap.
    Write write(uint64_t offset, std::span<const uint8_t> bytes);
    // The bytes at offset, read back; false when they cannot be (the caller decodes instead).
    bool read(uint64_t offset, std::span<uint8_t> out) const;
    // [offset, offset + size), written before, is no longer held: its blocks go back to the
    // file system. When they cannot, nothing more is written (the room is gone).
    void release(uint64_t offset, uint64_t size);

    // Bytes all files of the process hold now, for the tests.
    static uint64_t processHeld();

private:
    int fd_ = -1;
    uint64_t limit_ = 0;
    std::atomic<uint64_t> held_ = 0;
    std::atomic<bool> writing_ = false;
};

}  // namespace xar
