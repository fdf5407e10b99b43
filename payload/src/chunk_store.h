// A stream's decoded chunks kept outside memory: each checked chunk at its own offset in
// an unlinked temporary file (xar::ScratchFile), read back with pread, so that a chunk is
// decoded at most once a mount whatever the order of the reads, while the page cache, not
// the process, holds the bytes. Past the file's room the chunks used least recently give
// way; a write that fails only ends the storing. The file goes with the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "codec/mapped_buffer.h"
#include "codec/scratch_file.h"

namespace payload {

class BufferPool;

class ChunkStore {
public:
    // Streams that decode to fewer bytes keep none: the chunk cache's memory holds them.
    static constexpr uint64_t kSmallestStream = 16u << 20;
    // Stores open at once in the process, at most: a file descriptor each, and a package may
    // hold many payloads.
    static constexpr size_t kMostOpen = 64;

    // A store for a stream of about sizeHint decoded bytes (a pass that does not know them
    // yet: its encoded size); the file is made at the first chunk kept.
    explicit ChunkStore(uint64_t sizeHint);
    ~ChunkStore();
    ChunkStore(const ChunkStore &) = delete;
    ChunkStore &operator=(const ChunkStore &) = delete;

    // Copies [from, from + out.size()) of chunk index when it is stored; false otherwise
    // (the caller decodes it).
    bool read(size_t index, uint64_t from, std::span<uint8_t> out);
    bool holds(size_t index) const;
    // Whether chunks may still be kept.
    bool storing() const { return storing_.load(std::memory_order_relaxed); }

    enum class Room { Make, Keep };  // Make: those used least recently give way; Keep: none does
    // Keeps chunk index's decoded bytes, which must have been checked, at offset (its decoded
    // offset). Answers whether it is stored now.
    bool put(size_t index, uint64_t offset, std::span<const uint8_t> bytes, Room room = Room::Make);

    // The chunks an indexing pass hands over, written on a thread of their own so that the
    // pass never waits for the disk: past a few queued, a chunk is simply not kept. None is
    // read until trustPassed(), once the pass's checksum held.
    class Writer;
    void trustPassed();

    // What the tests and benchmarks look at.
    uint64_t heldBytes() const;
    size_t chunksHeld() const;
    static size_t storesOpen();

private:
    struct Slot {
        uint64_t offset = 0, size = 0;
        bool written = false;  // a write in progress until then
        bool trusted = false;  // read only once trusted
        unsigned readers = 0;  // reading it now: it does not give way
        std::list<size_t>::iterator place;  // in recency_, once trusted
    };
    bool file();  // under mutex_: made the first time
    // Drops the trusted chunk used least recently that nobody reads; false when none can go.
    bool giveWayLocked(size_t sparing);
    bool put(size_t index, uint64_t offset, std::span<const uint8_t> bytes, Room room, bool trusted);

    const bool wanted_;
    bool counted_ = false;  // in the process's open stores
    std::atomic<bool> storing_;
    mutable std::mutex mutex_;
    std::unique_ptr<xar::ScratchFile> file_;
    bool tried_ = false;
    std::unordered_map<size_t, Slot> slots_;
    std::list<size_t> recency_;  // trusted chunks, least recently used first
};

class ChunkStore::Writer {
public:
    // Buffers written go back to pool; block: wait for room in the queue rather than drop.
    Writer(ChunkStore &store, BufferPool &pool, bool trusted, bool block = false);
    // Writes what is queued, then ends.
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // The first size bytes of buffer as chunk index at offset.
    void keep(size_t index, uint64_t offset, size_t size, xar::MappedBuffer buffer);

private:
    struct Job {
        size_t index;
        uint64_t offset;
        size_t size;
        xar::MappedBuffer buffer;
    };
    void run();

    static constexpr size_t kQueued = 2;
    ChunkStore &store_;
    BufferPool &pool_;
    const bool trusted_, block_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    bool ending_ = false;
    std::thread thread_;  // none when the store keeps nothing
};

}  // namespace payload
