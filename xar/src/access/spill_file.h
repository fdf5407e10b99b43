// The decoded bytes of an entry whose restarts are dear (one that restarts only from its
// start, xz in blocks, bzip2: a long stretch or a whole block for each restart), kept at
// their own offsets in an unlinked temporary file under $TMPDIR: a read of bytes a cursor
// decoded before is then a pread from the page cache instead of a decode. Made at the
// first read far out of order; from then on every cursor writes what it decodes. A write
// that fails (no space, a quota, a short write) or would pass the limits only ends the
// writing: what is kept still serves. Discarded, and never made again, once the entry is
// found corrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "codec/scratch_file.h"

namespace xar {

class SpillFile {
public:
    explicit SpillFile(uint64_t size) : size_(size) {}
    ~SpillFile();
    SpillFile(const SpillFile &) = delete;
    SpillFile &operator=(const SpillFile &) = delete;

    // Makes the file, the first time it is asked (once made, failed or discarded, later calls
    // change nothing).
    void make();
    // Decoded bytes [offset, keptFrom(offset)) are in the file (none: offset itself).
    uint64_t keptFrom(uint64_t offset) const;
    // Decoded bytes at offset: the parts the file does not hold yet are written there.
    // Answers whether the file now holds all of them.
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

    // Writes [from, to), none of it held yet; false once no more is written.
    bool write(uint64_t from, uint64_t to, const uint8_t *bytes);

    const uint64_t size_;
    std::atomic<bool> appending_ = false;  // set under appendMutex_
    // What the file holds: ranges of decoded bytes, end by start, never touching.
    mutable std::mutex rangesMutex_;
    std::map<uint64_t, uint64_t> ranges_;
    std::mutex appendMutex_;     // one append at a time, taken before fileMutex_
    std::shared_mutex fileMutex_;  // file_: shared by reads and appends, exclusive to close it
    std::unique_ptr<ScratchFile> file_;
    std::atomic<bool> tried_ = false;  // set under both locks; read without them
};

}  // namespace xar
