// A stream's decoded chunks kept outside memory: each checked chunk at its own offset in
// unlinked temporary files (xar::ScratchFile), read back with pread, so that a chunk is
// decoded at most once a mount whatever the order of the reads, while the page cache, not
// the process, holds the bytes. Past the files' room the chunks used least recently give
// way; a write that fails only ends the storing. The files go with the store.
//
// The chunks are spread over a few files, by index: a file system writes one file at a time
// (its inode's lock), and a pbzx pass's fifteen workers each writing what they decode into
// four files took 1.2 s more than into none, into eight 0.5-1 s (of 7).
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
#include <vector>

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
    static constexpr size_t kMostOpen = 32;
    static constexpr unsigned kFiles = 8;

    // A store for a stream of about sizeHint decoded bytes (a pass that does not know them
    // yet: its encoded size); the files are made at the first chunk kept.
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
    // Whether the stream was large enough for one; once a write failed it still is, though
    // no longer storing.
    bool wanted() const { return wanted_; }

    enum class Room { Make, Keep };  // Make: those used least recently give way; Keep: none does
    // Keeps chunk index's decoded bytes, which must have been checked, at offset (its decoded
    // offset). Answers whether it is stored now, or being stored by another put; false when
    // there is no room for it (or the storing has ended).
    bool put(size_t index, uint64_t offset, std::span<const uint8_t> bytes, Room room = Room::Make);

    // The chunks an indexing pass hands over, written on a thread of their own so that the
    // pass never waits for the disk: past a few queued, a chunk is simply not kept. None is
    // read until trustPassed(), once the pass's checksum held.
    class Writer;
    void trustPassed();
    // A pass's chunk written by the thread that decoded it (a pbzx pass's workers, which
    // share the writing), read only once trustPassed().
    bool putPassed(size_t index, uint64_t offset, std::span<const uint8_t> bytes) {
        return put(index, offset, bytes, Room::Keep, false);
    }

    // What the tests and benchmarks look at.
    uint64_t heldBytes() const;
    size_t chunksHeld() const;
    static size_t storesOpen();

private:
    struct Slot {
        uint64_t offset = 0, size = 0;
        bool written = false;  // a write in progress until then
        bool trusted = false;  // read only once trusted
        bool vouched = false;  // trusted once written (not a pass's)
        unsigned readers = 0;  // reading it now: it does not give way
        std::list<size_t>::iterator place;  // in recency_, once trusted
    };
    // Under mutex_: chunk index's file, the files made the first time; nullptr for none.
    xar::ScratchFile *fileFor(size_t index);
    // Drops the trusted chunk of index's file used least recently that nobody reads; false
    // when none can go.
    bool giveWayLocked(size_t index);
    bool put(size_t index, uint64_t offset, std::span<const uint8_t> bytes, Room room, bool trusted);

    const bool wanted_;
    bool counted_ = false;  // in the process's open stores
    std::atomic<bool> storing_;
    mutable std::mutex mutex_;
    std::unique_ptr<xar::ScratchFile> files_[kFiles];
    bool tried_ = false;
    std::unordered_map<size_t, Slot> slots_;
    std::list<size_t> recency_;  // trusted chunks, least recently used first
};

class ChunkStore::Writer {
public:
    // Chunks written as trusted ones, or as a pass's (none read until trustPassed()); owned
    // buffers go back to pool once written (nullptr: freed). Its threads start with the
    // first chunk.
    Writer(ChunkStore &store, BufferPool *pool, bool trusted);
    // Writes what is queued, then ends.
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Threads writing at once, each holding the chunk it writes and no more: three keep
    // nine in ten of a gzip pass's spans, beside its one inflating thread.
    static constexpr size_t kThreads = 3;

    // The first size bytes of buffer as chunk index at offset; none giving way for it.
    void keep(size_t index, uint64_t offset, size_t size, xar::MappedBuffer buffer);
    // A chunk shared with the cache readers take it from, all of it; those used least
    // recently give way for it.
    void keep(size_t index, uint64_t offset, std::shared_ptr<const xar::MappedBuffer> bytes);

private:
    struct Job {
        size_t index;
        uint64_t offset;
        size_t size;
        xar::MappedBuffer owned;
        std::shared_ptr<const xar::MappedBuffer> shared;
    };
    void queue(Job job);
    void run();
    void done(Job &job);

    ChunkStore &store_;
    BufferPool *const pool_;
    const bool trusted_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    bool ending_ = false;
    size_t writing_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace payload
