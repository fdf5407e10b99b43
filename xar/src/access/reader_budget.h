// What the entry readers of the whole process hold between them, however many entries are
// open: decoding cursors (each a thread, a window and a decoder), x-gzip checkpoints, and
// the threads that hash, read ahead and decode bzip2 blocks ahead for them. Past a limit the least recently used
// gives way: an idle cursor of another entry is taken over (its thread ends, its decoder
// and window go) before a new one is made; the checkpoints of the entry used least
// recently go first. A reader that can get no hashing or read-ahead thread does that work
// on the threads that read.
//
// Locks: a holder never calls the budget with its own lock held, except for the leaf calls
// (changed(), the thread slots, tick()), so the budget may take a holder's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "codec/decode_helpers.h"
#include "codec/mapped_buffer.h"

namespace xar {

class ReaderBudget;

// Cursors the budget may take back: an entry's cursor pool.
class CursorHolder {
public:
    // Gives up its least recently used idle cursor (its thread ended, its decoder freed)
    // and answers its window, for the taker to reuse; nullopt when none is idle.
    virtual std::optional<MappedBuffer> yieldIdleCursor() = 0;

    // Hints, read without the holder's lock: when it last used a cursor, and how many it has.
    std::atomic<uint64_t> lastUse = 0;
    std::atomic<size_t> held = 0;

protected:
    ~CursorHolder() = default;
};

// Checkpoints the budget may drop: an entry's restart points. One of them may be where
// its reader stands (saved as its cursor went to another entry): that one goes last.
class CheckpointHolder {
public:
    // Drops every checkpoint it keeps, or (standing false) all but where its reader stands.
    virtual void dropCheckpoints(bool standing) = 0;

    std::atomic<uint64_t> lastUse = 0;

protected:
    ~CheckpointHolder() = default;

private:
    friend class ReaderBudget;
    uint64_t charged_ = 0, standing_ = 0;  // under the budget's lock; standing_ is in charged_
};

class ReaderBudget {
public:
    struct Limits {
        size_t cursors;
        uint64_t checkpointBytes;
        size_t hashers, readAheads;
        size_t blockDecoders = 0;  // threads decoding bzip2 blocks ahead of the cursors
    };
    // The process's: 32 cursors, since the kernel sends at most 48 reads at once (the
    // host's max_background) and 15 cores decode: enough to keep every core busy and a
    // sequential reader's cursor decoding ahead, about 140 MiB of windows and decoders.
    // 48 MiB of checkpoints: all of one entry's (at most about 32 MiB, restart_points.cpp)
    // and a few hundred more. 8 hashing threads (SHA-1 is about as fast as inflate, and the
    // readers hash for themselves past them), 4 read-ahead threads (a stored entry's
    // hashing waits for its heap reads; one or two entries read whole at once gain by it),
    // and 14 threads decoding bzip2 blocks ahead: with each reader's own, every core of 15.
    static constexpr uint64_t kMiB = 1024 * 1024;
    static constexpr Limits kProcessLimits = {32, 48 * kMiB, 8, 4, 14};

    explicit ReaderBudget(Limits limits);
    ReaderBudget(const ReaderBudget &) = delete;
    ReaderBudget &operator=(const ReaderBudget &) = delete;

    // The budget every reader of the process shares.
    static ReaderBudget &process();

    const Limits &limits() const { return limits_; }
    // A use stamp, later than every one before.
    uint64_t tick() { return ticks_.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Cursors. A holder joins before it makes any, and leaves before its cursors go (it
    // gives each back then); while it is a member, takeOverCursor() may ask it for one.
    void join(CursorHolder &holder);
    void leave(CursorHolder &holder);
    // A place for a new cursor, if one is free.
    bool takeFreeCursor();
    // A place freed: its cursor is gone.
    void returnCursor();
    // The place of the least recently used idle cursor of another holder, and its window
    // (empty when a place came free meanwhile); nullopt when every cursor of the others is
    // busy. Not under the taker's lock.
    std::optional<MappedBuffer> takeOverCursor(const CursorHolder &taker);
    size_t freeCursors() const { return freeCursors_.load(); }

    // Waiting for a cursor: generation() before looking for one, then wait for a change
    // after it (a cursor idle or free, or a wake-up for a cancel).
    uint64_t generation() const { return generation_.load(); }
    void changed();
    void waitForCursor(uint64_t seen, const std::atomic<bool> &cancelled);
    bool othersWaiting() const { return waiters_.load(std::memory_order_relaxed) > 0; }

    // Checkpoints. admitCheckpoint() runs insert (which answers whether it kept the
    // checkpoint) once the bytes fit, dropping the checkpoints of the other holders used
    // least recently as needed: first all but where their readers stand, then those too;
    // when even that is not enough, the checkpoint is not kept. standing: the new one is
    // where the holder's reader stands now (the one before no longer is).
    void join(CheckpointHolder &holder);
    void leave(CheckpointHolder &holder);
    bool admitCheckpoint(CheckpointHolder &holder, uint64_t bytes, bool standing, const std::function<bool()> &insert);
    uint64_t checkpointBytes() const;

    // Threads that hash and read ahead: one of these may run while it holds its place.
    class ThreadPlace {
    public:
        ThreadPlace() = default;
        ThreadPlace(ThreadPlace &&other) noexcept : free_(std::exchange(other.free_, nullptr)) {}
        ThreadPlace &operator=(ThreadPlace &&other) noexcept {
            if (this != &other) {
                release();
                free_ = std::exchange(other.free_, nullptr);
            }
            return *this;
        }
        ~ThreadPlace() { release(); }
        explicit operator bool() const { return free_ != nullptr; }
        void release() {
            if (free_) std::exchange(free_, nullptr)->fetch_add(1);
        }

    private:
        friend class ReaderBudget;
        explicit ThreadPlace(std::atomic<size_t> *free) : free_(free) {}
        std::atomic<size_t> *free_ = nullptr;
    };
    ThreadPlace hasher() { return place(freeHashers_); }
    ThreadPlace readAhead() { return place(freeReadAheads_); }
    size_t freeHashers() const { return freeHashers_.load(); }
    size_t freeReadAheads() const { return freeReadAheads_.load(); }
    // Places for the threads that decode bzip2 blocks ahead.
    DecodeHelpers &blockDecoders() { return blockDecoders_; }
    size_t freeBlockDecoders() const { return blockDecoders_.free.load(); }

private:
    static bool takeOne(std::atomic<size_t> &free);
    static ThreadPlace place(std::atomic<size_t> &free) {
        return takeOne(free) ? ThreadPlace(&free) : ThreadPlace();
    }

    const Limits limits_;
    std::atomic<uint64_t> ticks_ = 0;

    std::mutex cursorsMutex_;  // the holders, and every takeover
    std::vector<CursorHolder *> cursorHolders_;
    std::atomic<size_t> freeCursors_;
    // A leaf: only waiting and waking happen under it.
    std::mutex waitMutex_;
    std::condition_variable waitChanged_;
    std::atomic<uint64_t> generation_ = 0;
    std::atomic<unsigned> waiters_ = 0;

    mutable std::mutex checkpointsMutex_;
    std::vector<CheckpointHolder *> checkpointHolders_;
    uint64_t checkpointBytes_ = 0;

    std::atomic<size_t> freeHashers_, freeReadAheads_;
    struct BlockDecoderPlaces final : DecodeHelpers {
        explicit BlockDecoderPlaces(size_t count) : free(count) {}
        bool take() override { return takeOne(free); }
        void give() override { free.fetch_add(1); }
        std::atomic<size_t> free;
    } blockDecoders_;
};

}  // namespace xar
