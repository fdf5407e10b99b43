// Both checksums of one entry, computed as its bytes pass in order: the archived one over
// the heap bytes, the extracted one over the decoded bytes. The in-order point, the
// frontier, moves as readers offer the bytes they decode (or, for stored data, as they say
// what they will serve); the hashing runs on a thread of its own, trailing them, so that
// it stays off the readers' path. That thread, and the one reading the heap ahead of it,
// are the process budget's (reader_budget.h): an entry that gets none is hashed by its
// readers, and an idle hasher soon gives its thread and buffers back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "access/heap_read_ahead.h"
#include "access/reader_budget.h"
#include "codec/mapped_buffer.h"
#include "toc/archive.h"
#include "toc/data_element.h"

namespace xar {

class IntegrityFrontier {
public:
    enum class Verdict { Passed, Failed, Unreadable, Cancelled };

    // Takes over data's checks.
    IntegrityFrontier(const Archive &archive, DataElement &data, ReaderBudget &budget = ReaderBudget::process());
    ~IntegrityFrontier();
    IntegrityFrontier(const IntegrityFrontier &) = delete;
    IntegrityFrontier &operator=(const IntegrityFrontier &) = delete;

    // Whether decoded bytes must be offered in order: encoded data with an extracted checksum.
    bool wantsDecoded() const { return wantsDecoded_; }
    // Decoded bytes before this have been offered.
    uint64_t frontier() const { return frontier_.load(std::memory_order_acquire); }

    // Heap bytes behind the frontier: those it was decoded from, or for stored data the
    // bytes served in order.
    uint64_t heapPassed();

    // Decoded bytes [offset, offset + bytes.size()) are known, made from the heap bytes
    // before inputEnd. Takes the part that extends the frontier, waiting while the hasher is
    // far behind; false once cancelled.
    bool offer(uint64_t offset, std::span<const uint8_t> bytes, uint64_t inputEnd);
    // Stored data: the caller serves [offset, end) itself. Hashing follows by reading the
    // heap, as long as the range continues what came before (a jump far ahead does not
    // make the hasher read everything in between).
    void follow(uint64_t offset, uint64_t end);
    // Hashes what is still missing up to the end and answers whether both checksums match;
    // the answer is kept. Encoded data with an extracted checksum needs every decoded byte
    // offered first.
    Verdict finish();
    // Waits end soon; finish() then answers Cancelled.
    void cancel();

private:
    bool startThread();
    void run();
    // One step of hashing, done with the lock released; false when nothing was left to do.
    bool step(std::unique_lock<std::mutex> &lock);
    bool allHashed() const;
    Verdict verdict();

    const Archive &archive_;
    ReaderBudget &budget_;
    const uint64_t heapOffset_, length_, size_;
    const bool stored_;
    Check archived_, extracted_;
    bool hashOnce_ = false;  // stored with two checksums of one kind: one digest serves both
    bool wantsDecoded_ = false;
    bool threaded_ = false;  // large enough for a hashing thread, and none refused yet
    bool running_ = false;   // the hashing thread runs

    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<uint64_t> frontier_ = 0;
    // Decoded bytes on their way to the hasher, in buffers of the frontier's own (made once
    // each, so that offers from many threads leave no freed memory behind in their arenas).
    struct Queued {
        uint8_t *bytes;
        size_t size;
    };
    std::deque<Queued> queue_;
    std::vector<MappedBuffer> chunks_;
    std::vector<uint8_t *> freeChunks_;
    bool offering_ = false;
    uint64_t heapTarget_ = 0, heapDone_ = 0;  // heap bytes to hash, and hashed
    bool hashing_ = false;                    // a step is running with the lock released
    std::unique_ptr<HeapReadAhead> heapAhead_;  // or read ahead, on the hashing thread's behalf,
    uint64_t aheadFrom_ = 0;                    // from here
    ReaderBudget::ThreadPlace heapAheadPlace_;
    bool finishing_ = false, cancelled_ = false;
    std::optional<Verdict> verdict_;
    std::thread thread_;
};

}  // namespace xar
