// A pbzx stream's chunks decoded on every core into its store, where the readers waiting
// for them find them: those readers wait for first, then on from the last one asked for.
// For reads out of order, every chunk the store lacks, in the background: the chunks are
// independent, so the whole stream costs one decode on every core however the reads jump
// about. For a reader going forward, only a window ahead of it, so that the work ends soon
// after the reads do. Ends when the store has no more room, or at stop().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "chunk_store.h"
#include "chunk_table.h"
#include "codec/byte_source.h"
#include "stream_budget.h"

namespace payload {

class StoreFill {
public:
    // table and store outlive this; perWorker: what a worker holds (a decoder and a chunk).
    StoreFill(const xar::ByteSource &source, const ChunkTable &table, ChunkStore &store, StreamBudget &budget,
              uint64_t perWorker);
    ~StoreFill();
    StoreFill(const StoreFill &) = delete;
    StoreFill &operator=(const StoreFill &) = delete;

    // Every chunk the store lacks, on workers started the first time.
    void start();
    // The chunks up to a window past index, for a reader going forward there; false once
    // the fill has stopped (the caller decodes ahead itself).
    bool ahead(size_t index);
    // Until chunk index is stored: true; false when the fill will not store it (stopped, the
    // store full, its decode failed): the reader decodes it itself.
    bool await(size_t index, const std::atomic<bool> &cancel);
    void stop();

    // For the tests: chunks this fill decoded.
    size_t decoded() const { return decoded_.load(); }

private:
    enum class State : uint8_t { Waiting, Busy, Done, Failed };
    void work();
    void startLocked();
    // The next chunk to decode, marked busy; nullopt when none is left (within the reach,
    // unless whole_). Under mutex_.
    std::optional<size_t> nextLocked();

    const xar::ByteSource &source_;
    const ChunkTable &table_;
    ChunkStore &store_;
    StreamBudget &budget_;
    const uint64_t perWorker_;
    std::optional<StreamBudget::PassLease> lease_;
    std::atomic<bool> stop_ = false;
    std::atomic<size_t> decoded_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, ended_ = false;
    bool whole_ = false;  // every chunk, else those up to reach_
    size_t reach_ = 0, window_ = 0;
    std::vector<State> states_;
    std::deque<size_t> wanted_;  // chunks readers wait for, first asked first
    size_t cursor_ = 0;          // where the fill goes on from, once none is wanted
    size_t workersLeft_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace payload
