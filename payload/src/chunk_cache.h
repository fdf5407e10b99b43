// Decoded chunks shared by every reader of a stream: least recently used out first within
// a bound of bytes of its own and the process's budget for every stream, one decode per
// chunk however many readers want it at once, and a few chunks decoded ahead of readers
// going forward on the budget's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/mapped_buffer.h"
#include "stream_budget.h"

namespace payload {

class ChunkCache final : private ChunkHolder {
public:
    // Decodes chunk index into out (exactly its size); false with why. cancel set: soon false.
    using Decode = std::function<bool(size_t index, std::span<uint8_t> out, const std::atomic<bool> &cancel,
                                      std::string &why)>;
    using SizeOf = std::function<size_t(size_t index)>;
    // Told of each chunk decoded, once its readers have it (on the decoding thread).
    using Decoded = std::function<void(size_t index, std::shared_ptr<const xar::MappedBuffer> bytes)>;

    struct Limits {
        uint64_t bytes;       // decoded bytes kept, at most (the budget's may be fewer)
        size_t aheadWorkers;  // chunks decoded ahead at once, at most, on the budget's threads
        size_t aheadChunks;   // chunks asked for ahead, decoded or not: more than the workers,
                              // so that one slow chunk does not leave the others idle
        uint64_t decoderBytes = 0;  // what a chunk's decode holds beside the chunk
        // The largest chunk (0: not said). With it, no more chunks are asked for ahead than
        // the bytes (the stream's and the budget's) keep beside the two readers are in: each
        // is charged as its decode starts, and one being decoded cannot give way, so 14 of
        // 64 MiB would hold 900 MiB past a budget of 256.
        uint64_t chunkBytes = 0;
    };
    // limits as this cache keeps them within budget.
    static Limits fitted(Limits limits, const StreamBudget &budget);

    ChunkCache(Decode decode, SizeOf sizeOf, Limits limits, StreamBudget &budget = StreamBudget::process(),
               Decoded decoded = nullptr);
    ~ChunkCache();
    ChunkCache(const ChunkCache &) = delete;
    ChunkCache &operator=(const ChunkCache &) = delete;

    // The decoded bytes of chunk index, decoded here or by whoever is decoding them already;
    // nullptr with why.
    std::shared_ptr<const xar::MappedBuffer> get(size_t index, std::string &why);
    // Asks for chunk index to be decoded ahead, unless it is kept, being decoded, or
    // already asked for; dropped when the workers have enough asked of them.
    void ahead(size_t index);
    // Every get in progress and later fails; the workers stop.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    const std::atomic<bool> &cancelledFlag() const { return cancelled_; }

private:
    struct Entry;
    // reader: for a reader, rather than decoding ahead.
    std::shared_ptr<const xar::MappedBuffer> find(size_t index, bool reader, std::string &why);
    // Drops chunks until at most keep bytes are held, down to those being decoded or in a
    // reader's hands; unreadFirst: those decoded ahead and not read first. Answers the bytes.
    uint64_t evictLocked(uint64_t keep, bool unreadFirst);
    uint64_t giveWay(uint64_t bytes, bool forOthers) override;
    void decodeOneAhead() override;

    const Decode decode_;
    const SizeOf sizeOf_;
    const Decoded decoded_;
    const Limits limits_;
    StreamBudget &budget_;
    std::atomic<bool> cancelled_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<size_t, std::shared_ptr<Entry>> entries_;
    std::list<size_t> recency_;  // least recently used first
    uint64_t held_ = 0;
    std::deque<size_t> asked_;
    size_t aheadBusy_ = 0;
};

}  // namespace payload
