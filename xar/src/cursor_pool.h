// The decoding cursors of one entry: a few decoders, each with a window of what it decoded
// last. A read takes the cursor that is cheapest to bring to its offset: one whose window
// holds it, one a little below it, or one restarted from the nearest restart point (a free
// one, or the least recently used). Memory is bounded by the entry, not by its readers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "entry_decoder.h"
#include "integrity_frontier.h"
#include "restart_points.h"

namespace xar {

class CursorPool {
public:
    enum class Result { Ok, Corrupt, Unreadable, Cancelled };

    CursorPool(RestartPoints &restarts, uint64_t size, IntegrityFrontier &frontier,
               const std::atomic<bool> &cancelled);
    ~CursorPool();

    // Decodes [offset, end) into out, or only decodes it when out is null (the frontier
    // takes what passes it either way).
    Result read(uint64_t offset, uint64_t end, uint8_t *out);
    // Wakes readers waiting for a cursor (after a cancel).
    void wake();

private:
    struct Cursor;
    struct Taken {
        Cursor *cursor;
        bool restart;
    };
    std::optional<Taken> take(uint64_t offset, uint64_t end);
    void give(Cursor &cursor, bool keep);
    Result advance(Cursor &cursor, uint64_t offset, uint64_t end, uint8_t *out);
    Result checkEnd(Cursor &cursor);

    RestartPoints &restarts_;
    const uint64_t size_;
    const size_t window_;
    IntegrityFrontier &frontier_;
    const std::atomic<bool> &cancelled_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Cursor>> cursors_;
    uint64_t uses_ = 0;
};

}  // namespace xar
