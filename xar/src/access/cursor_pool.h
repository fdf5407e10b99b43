// The decoding cursors of one entry: a few decoders, each with a window of what it decoded
// last. A read is queued on the cursor that is cheapest to bring to its offset: one whose
// window holds it or will, one a little below it, or one restarted from the nearest restart
// point (a free one, or the least recently used). Cursors come from the process's budget
// (reader_budget.h): past it, an idle cursor of another entry is taken over, and this
// pool's idle cursors may be taken over in turn. Each cursor decodes on a thread of its own and takes the reads queued on it in
// order, so that its decoder goes from one read to the next without a hand-over and its
// state stays in one core's caches; between the reads of a sequential reader it decodes a
// little ahead, while the reader's next request is on its way. An entry whose restarts are
// dear (RestartPoints::worthSpilling) keeps what its cursors decode in a spill file
// (spill_file.h), made at the first read that must restart far below its offset; reads the
// file holds are served from it, never restarting a decoder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "codec/entry_decoder.h"
#include "access/integrity_frontier.h"
#include "access/reader_budget.h"
#include "access/restart_points.h"
#include "access/spill_file.h"
#include "codec/mapped_buffer.h"

namespace xar {

class CursorPool final : public CursorHolder {
public:
    // TooMuchMemory: the decoder would need more than one may have (Decoder::kMemoryLimit).
    enum class Result { Ok, Corrupt, Unreadable, Cancelled, TooMuchMemory };

    CursorPool(RestartPoints &restarts, uint64_t size, IntegrityFrontier &frontier,
               const std::atomic<bool> &cancelled, ReaderBudget &budget = ReaderBudget::process());
    ~CursorPool();

    // Decodes [offset, end) into out, or only decodes it when out is null (the frontier
    // takes what passes it either way).
    Result read(uint64_t offset, uint64_t end, uint8_t *out);
    // Wakes readers waiting for a cursor (after a cancel).
    void wake();
    std::optional<MappedBuffer> yieldIdleCursor() override;
    // What the last decoder refused for want of memory would have needed.
    uint64_t memoryNeeded() const { return memoryNeeded_.load(); }
    // The entry is corrupt: nothing more is served from the spill file, which goes.
    void discardSpill() { spill_.discard(); }

private:
    struct Cursor;
    struct Job {
        uint64_t offset, end;
        uint8_t *out;
        bool restart;
        std::optional<Result> done;
    };
    // Queues the job on the cursor that is cheapest to bring to its offset; answers why
    // not when it cannot be (cancelled, or no thread for a first cursor).
    std::optional<Result> assign(Job &job);
    // A new cursor with its thread, in a place taken from the budget (window: one to reuse,
    // perhaps); null when no memory or thread can be had.
    Cursor *newCursor(MappedBuffer window);
    // Runs on the cursor's thread: its jobs in order, and decoding ahead between them.
    void serve(Cursor &cursor);
    bool worthDecodingAhead(const Cursor &cursor) const;
    Result run(Cursor &cursor, const Job &job);
    void settle(Cursor &cursor, Result result);
    Result advance(Cursor &cursor, uint64_t offset, uint64_t end, uint8_t *out);
    Result checkEnd(Cursor &cursor);
    // Serves what the spill file holds of [offset, end): all of it (true), or its start,
    // moving offset and out past it.
    bool readSpilled(uint64_t &offset, uint64_t end, uint8_t *&out);
    void wakeCursors();

    RestartPoints &restarts_;
    const uint64_t size_;
    const size_t window_;
    IntegrityFrontier &frontier_;
    const std::atomic<bool> &cancelled_;
    ReaderBudget &budget_;
    std::atomic<uint64_t> memoryNeeded_ = 0;
    SpillFile spill_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Cursor>> cursors_;
    std::vector<std::unique_ptr<Cursor>> retired_;  // given up, their detached threads ending
    unsigned waiting_ = 0;  // readers waiting for a free cursor: no decoding ahead meanwhile
    bool stopping_ = false;
};

}  // namespace xar
