// What the payload streams of the whole process hold between them, however many streams
// are open: decoded chunks kept in their caches, the threads that decode chunks ahead of
// readers, and the memory of the indexing passes running at once. Past the bytes, the
// stream used least recently gives way (its chunks decoded ahead and not read go first,
// then those read); a chunk being decoded or in a reader's hands is never taken, so a
// stream in use keeps at least the chunk its read is in. The decode-ahead threads are one
// pool: each stream's asks wait their turn in it.
//
// Locks: a holder never calls the budget with its own lock held, except for released(),
// an atomic leaf, so the budget may take a holder's lock (the bytes' lock before it; the
// pool's lock is taken alone).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace payload {

class StreamBudget;

// A stream's chunk cache, as the budget sees it.
class ChunkHolder {
public:
    // Drops up to bytes of its kept chunks, and answers how many it dropped (each drop told
    // to the budget through released()). forOthers: the chunks decoded ahead and not read
    // go first, else last. Called with the budget's lock held, never the holder's.
    virtual uint64_t giveWay(uint64_t bytes, bool forOthers) = 0;
    // Decodes one of the chunks it asked for ahead, if any is left. On a pool thread.
    virtual void decodeOneAhead() = 0;

    // When it was last read, a stamp of the budget's tick().
    std::atomic<uint64_t> lastUse = 0;

protected:
    ~ChunkHolder() = default;

private:
    friend class StreamBudget;
    size_t aheadRunning_ = 0;  // under the pool's lock
    size_t aheadAtOnce_ = 0;   // its own bound on them, set by join()
    uint64_t aheadDecoder_ = 0;  // what one of them holds beside its chunk, set by join()
    uint64_t aheadChunk_ = 0;    // the chunk it decodes into, at most, set by join()
};

class StreamBudget {
public:
    static constexpr uint64_t kMiB = 1024 * 1024;
    struct Limits {
        uint64_t bytes;       // decoded chunks kept by every stream together
        size_t aheadThreads;  // chunks decoded ahead at once, by every stream together
        // What the passes running at once hold (pbzx: chunks in flight and decoders). 544
        // MiB: 26 chunks of 16 MiB keep 15 workers busy past a chunk five times slower than
        // the rest (a pass of 6.3 GB in ~7 s), and with a decoder each of xz -6 (8 MiB) that
        // is ~540 MiB; an indexing process peaks at ~600 MiB with the tree being built,
        // under the 640 it may take. A second pass at once gets what is left, or the least
        // it can go on with.
        uint64_t passBytes = 544 * kMiB;
        // What the decoders of the chunks decoded ahead hold at once beside the chunks (a
        // dictionary, the encoded bytes): 160 MiB, ten of xz -6 in 16 MiB chunks (~13 MiB
        // each), seven of xz -9 (~21 MiB). A stream's first ask always runs.
        uint64_t aheadDecoderBytes = 160 * kMiB;
    };
    // The process's. 256 MiB of chunks: what one pbzx stream keeps (16 of Apple's 16 MiB
    // chunks: 14 decoded ahead of a reader at 1 GB/s, and the two it reads in), so that one
    // payload read whole goes as fast as when it had its own cache, while a second volume or
    // a package's other payloads share it instead of adding theirs: with the decoders and
    // the tree, the whole-volume walk stays under 512 MiB. 12 threads: the 10 a pbzx
    // reader needs to keep up (an xz chunk decodes at ~80 MB/s a core), and 2 for a gzip
    // or raw stream read beside it, leaving 3 of 15 cores to the readers and the kernel.
    static constexpr Limits kProcessLimits = {256 * kMiB, 12, 544 * kMiB, 160 * kMiB};

    explicit StreamBudget(Limits limits) : limits_(limits) {}
    ~StreamBudget();
    StreamBudget(const StreamBudget &) = delete;
    StreamBudget &operator=(const StreamBudget &) = delete;

    // The budget every payload stream of the process shares.
    static StreamBudget &process();

    const Limits &limits() const { return limits_; }
    uint64_t tick() { return ticks_.fetch_add(1, std::memory_order_relaxed) + 1; }

    // A holder joins before it keeps any chunk or asks for any ahead (at most aheadAtOnce
    // of its asks decoding at once, each with a decoder of decoderBytes and a chunk of up to
    // chunkBytes), and leaves before it goes: its asks not started are forgotten, and leave
    // waits for those decoding (cancel them first).
    void join(ChunkHolder &holder, size_t aheadAtOnce, uint64_t decoderBytes, uint64_t chunkBytes = 0);
    void leave(ChunkHolder &holder);

    // bytes more kept by holder: past the limit, the other holders used least recently give
    // way, then holder itself.
    void charge(ChunkHolder &holder, uint64_t bytes);
    // bytes no longer kept. A leaf: any lock may be held.
    void released(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

    // One of holder's asks: a pool thread calls its decodeOneAhead() once, in turn. false
    // when the pool takes none (no threads); throws std::bad_alloc.
    bool askAhead(ChunkHolder &holder);

    // Memory for a pass: up to want, as much as is free, but never less than least (so that
    // every pass goes on); given back when the lease ends.
    class PassLease {
    public:
        PassLease(PassLease &&other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        PassLease &operator=(PassLease &&) = delete;
        ~PassLease() {
            if (budget_) budget_->passLeased_.fetch_sub(bytes_);
        }
        uint64_t bytes() const { return bytes_; }

    private:
        friend class StreamBudget;
        PassLease(StreamBudget &budget, uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
        StreamBudget *budget_;
        uint64_t bytes_;
    };
    PassLease leasePass(uint64_t want, uint64_t least);
    uint64_t passBytesLeased() const { return passLeased_.load(); }

    // For the tests: bytes kept now and at most since the budget was made (the latter past
    // the limit only by chunks being decoded or in readers' hands), and decodes ahead
    // running now and at most.
    uint64_t heldBytes() const { return held_.load(); }
    uint64_t peakBytes() const { return peak_.load(); }
    size_t aheadRunning() const;
    size_t peakAheadRunning() const;

private:
    void workAhead();

    const Limits limits_;
    std::atomic<uint64_t> ticks_ = 0;

    std::mutex holdersMutex_;  // the holders, and every giving way
    std::vector<ChunkHolder *> holders_;
    std::atomic<uint64_t> held_ = 0, peak_ = 0;
    std::atomic<uint64_t> passLeased_ = 0;

    mutable std::mutex poolMutex_;
    std::condition_variable poolChanged_;
    std::deque<ChunkHolder *> asks_;  // one entry per ask, in turn
    std::vector<std::thread> threads_;
    size_t running_ = 0, peakRunning_ = 0;
    uint64_t decoderBytesRunning_ = 0;
    uint64_t chunkBytesRunning_ = 0;  // the chunks being decoded ahead: none of them can give way
    bool stopping_ = false;
};

}  // namespace payload
