#include "cursor_pool.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace xar {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kWindow = 4 * kMiB;
// Decoded bytes per decoding step, between looks at cancel().
constexpr uint64_t kStep = kMiB;
// What a restart costs beyond the bytes it decodes again, and what waiting for a busy
// cursor costs, both in decoded bytes.
constexpr uint64_t kRestartCost = 256 * 1024;
constexpr uint64_t kWaitCost = 64 * 1024;

}  // namespace

struct CursorPool::Cursor {
    std::unique_ptr<EntryDecoder> decoder;  // null until first used, or after a failed read
    std::unique_ptr<uint8_t[]> window;      // a ring: byte p of the data at p % size
    uint64_t pos = 0;                       // decoded so far
    uint64_t filled = 0;                    // the window holds [pos - filled, pos)
    bool ended = false;                     // at the end, and the stream's end checked there
    bool busy = false;
    uint64_t target = 0;   // while busy: where the read taking it ends
    uint64_t lastUse = 0;
};

CursorPool::CursorPool(RestartPoints &restarts, uint64_t size, IntegrityFrontier &frontier,
                       const std::atomic<bool> &cancelled)
    : restarts_(restarts), size_(size), window_(static_cast<size_t>(std::clamp<uint64_t>(size, 64 * 1024, kWindow))),
      frontier_(frontier), cancelled_(cancelled) {}

CursorPool::~CursorPool() = default;

void CursorPool::wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

// Weighs, in bytes to decode, every way to reach offset, and takes the cheapest; waits
// when that is a busy cursor, or when every cursor is busy and a restart is cheapest.
std::optional<CursorPool::Taken> CursorPool::take(uint64_t offset, uint64_t end) {
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    std::unique_lock lock(mutex_);
    while (!cancelled_.load(std::memory_order_relaxed)) {
        const uint64_t restartCost = offset - restarts_.below(offset) + kRestartCost;
        Cursor *best = nullptr, *oldestIdle = nullptr;
        uint64_t bestCost = kNever;
        for (const auto &owned : cursors_) {
            Cursor &c = *owned;
            uint64_t cost = kNever;
            if (!c.busy) {
                if (!oldestIdle || c.lastUse < oldestIdle->lastUse) oldestIdle = &c;
                if (!c.decoder) continue;
                if (offset + c.filled >= c.pos && offset <= c.pos) cost = 0;
                else if (offset > c.pos) cost = offset - c.pos;
            } else if (offset + window_ >= c.target) {
                // Once done it will be at its target, its window behind it.
                cost = (offset > c.target ? offset - c.target : 0) + kWaitCost;
            }
            if (cost < bestCost) {
                best = &c;
                bestCost = cost;
            }
        }
        if (best && bestCost <= restartCost) {
            if (!best->busy) {
                best->busy = true;
                best->target = end;
                best->lastUse = ++uses_;
                return Taken{best, false};
            }
        } else if (cursors_.size() < restarts_.maxDecoders()) {
            auto made = std::make_unique<Cursor>();
            made->window = std::make_unique_for_overwrite<uint8_t[]>(window_);
            cursors_.push_back(std::move(made));
            Cursor *c = cursors_.back().get();
            c->busy = true;
            c->target = end;
            c->lastUse = ++uses_;
            return Taken{c, true};
        } else if (oldestIdle) {
            oldestIdle->busy = true;
            oldestIdle->target = end;
            oldestIdle->lastUse = ++uses_;
            return Taken{oldestIdle, true};
        }
        changed_.wait(lock);
    }
    return std::nullopt;
}

void CursorPool::give(Cursor &cursor, bool keep) {
    std::lock_guard lock(mutex_);
    if (!keep) {
        cursor.decoder.reset();
        cursor.pos = cursor.filled = 0;
        cursor.ended = false;
    }
    cursor.busy = false;
    changed_.notify_all();
}

CursorPool::Result CursorPool::read(uint64_t offset, uint64_t end, uint8_t *out) {
    const std::optional<Taken> taken = take(offset, end);
    if (!taken) return Result::Cancelled;
    Cursor &c = *taken->cursor;
    if (taken->restart || !c.decoder || offset + c.filled < c.pos) {
        c.decoder = restarts_.startAt(offset, std::move(c.decoder));
        c.pos = c.decoder->produced();
        c.filled = 0;
        c.ended = false;
    }
    const Result result = advance(c, offset, end, out);
    give(c, result == Result::Ok || result == Result::Corrupt);
    return result;
}

CursorPool::Result CursorPool::advance(Cursor &c, uint64_t offset, uint64_t end, uint8_t *out) {
    uint64_t next = offset;  // the next byte to hand out
    while (true) {
        if (next < c.pos && next + c.filled >= c.pos) {
            const uint64_t upTo = std::min(end, c.pos);
            while (out && next < upTo) {
                const size_t at = static_cast<size_t>(next % window_);
                const size_t n = static_cast<size_t>(std::min<uint64_t>(upTo - next, window_ - at));
                std::memcpy(out + (next - offset), c.window.get() + at, n);
                next += n;
            }
            next = upTo;
        }
        if (next >= end) return Result::Ok;
        if (cancelled_.load(std::memory_order_relaxed)) return Result::Cancelled;

        const uint64_t before = c.pos;
        const size_t at = static_cast<size_t>(before % window_);
        std::span<uint8_t> room(c.window.get() + at,
                                static_cast<size_t>(std::min<uint64_t>({window_ - at, kStep, size_ - before})));
        const EntryDecoder::Step step = c.decoder->decode(room);
        const uint64_t wrote = c.decoder->produced() - before;
        c.pos += wrote;
        c.filled = std::min<uint64_t>(window_, c.filled + wrote);
        if (wrote > 0 && !frontier_.offer(before, {c.window.get() + at, static_cast<size_t>(wrote)},
                                          c.decoder->consumed()))
            return Result::Cancelled;
        restarts_.passed(*c.decoder);
        switch (step) {
        case EntryDecoder::Step::Corrupt: return Result::Corrupt;
        case EntryDecoder::Step::Unreadable: return Result::Unreadable;
        case EntryDecoder::Step::End:
            if (c.pos != size_) return Result::Corrupt;  // the stream ends before the data's size
            c.ended = true;
            break;
        case EntryDecoder::Step::Ok: break;
        }
        if (c.pos == size_ && !c.ended) {
            if (const Result ended = checkEnd(c); ended != Result::Ok) return ended;
        }
    }
}

// At the data's size, the stream must end, with nothing decoded past it.
CursorPool::Result CursorPool::checkEnd(Cursor &c) {
    while (true) {
        if (cancelled_.load(std::memory_order_relaxed)) return Result::Cancelled;
        uint8_t probe;
        std::span<uint8_t> room(&probe, 1);
        switch (c.decoder->decode(room)) {
        case EntryDecoder::Step::End: c.ended = true; return Result::Ok;
        case EntryDecoder::Step::Corrupt: return Result::Corrupt;
        case EntryDecoder::Step::Unreadable: return Result::Unreadable;
        case EntryDecoder::Step::Ok:
            if (room.empty()) return Result::Corrupt;  // decodes past the data's size
            break;
        }
    }
}

}  // namespace xar
