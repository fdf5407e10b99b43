// The decoded bytes of an entry whose restarts are dear (one that restarts only from its
// start, or bzip2, a whole block for each restart), kept from its start in an unlinked
// temporary file under $TMPDIR: a read behind every cursor is then a pread from the page
// cache instead of a decode. Made at the first such read; cursors
// decoding forward at its end append what they decode. A write that fails (no space, a
// quota, a short write) or would pass the limits only ends the appending: what is kept
// still serves. Discarded, and never made again, once the entry is found corrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>

namespace xar {

class SpillFile {
public:
    // What all the files of the process may hold between them: far more than the reader
    // budget's memory, well under a disk's free space.
    static constexpr uint64_t kProcessCap = uint64_t{8} << 30;

    explicit SpillFile(uint64_t size) : size_(size) {}
    ~SpillFile();
    SpillFile(const SpillFile &) = delete;
    SpillFile &operator=(const SpillFile &) = delete;

    // Makes the file, the first time it is asked (once made, failed or discarded, later calls
    // change nothing).
    void make();
    // Decoded bytes [0, kept()) are in the file.
    uint64_t kept() const { return kept_.load(std::memory_order_acquire); }
    // Decoded bytes at offset: the part that reaches past kept() is written there. Answers
    // whether the file now holds all of them.
    bool append(uint64_t offset, std::span<const uint8_t> bytes);
    // Copies the bytes at offset from the file when it holds them all; false otherwise.
    bool read(uint64_t offset, std::span<uint8_t> out);
    // The file goes, and nothing is read from it or made again.
    void discard();

    // What the tests look at: files made, files open now, reads served from them.
    struct Counters {
        std::atomic<uint64_t> made = 0, open = 0, reads = 0;
    };
    static Counters &counters();

private:
    void close();  // under the exclusive lock

    const uint64_t size_;
    uint64_t limit_ = 0;    // under appendMutex_: the most this file may hold
    bool appending_ = false;  // under appendMutex_
    std::atomic<uint64_t> kept_ = 0;
    std::mutex appendMutex_;     // one append at a time, taken before fileMutex_
    std::shared_mutex fileMutex_;  // fd_: shared by reads and appends, exclusive to close it
    int fd_ = -1;
    std::atomic<bool> tried_ = false;  // set under both locks; read without them
};

}  // namespace xar
