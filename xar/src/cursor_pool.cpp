#include "cursor_pool.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

namespace xar {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kWindow = 4 * kMiB;
// Decoded bytes per decoding step, between looks at cancel(). A read decodes at least the
// shorter step, so that a short read is not many decoder calls; one step ahead of a
// sequential reader is that long too.
constexpr uint64_t kStep = kMiB;
constexpr uint64_t kShortStep = 256 * 1024;
// What a restart costs beyond the bytes it decodes again, and what waiting for a busy
// cursor costs, both in decoded bytes.
constexpr uint64_t kRestartCost = 256 * 1024;
constexpr uint64_t kWaitCost = 64 * 1024;
// Reads in a row that go on near where the one before ended, before the cursor decodes ahead.
constexpr unsigned kSequentialReads = 2;

}  // namespace

struct CursorPool::Cursor {
    std::unique_ptr<EntryDecoder> decoder;  // null until first used, or after a failed read
    std::unique_ptr<uint8_t[]> window;      // a ring: byte p of the data at p % size
    uint64_t pos = 0;                       // decoded so far
    uint64_t filled = 0;                    // the window holds [pos - filled, pos)
    bool ended = false;                     // at the end, and the stream's end checked there
    // Where the decoder found the data corrupt (by a step ahead, perhaps): a later job that
    // reaches past it, or to the end, learns it from here.
    std::optional<uint64_t> corruptAt;
    // Jobs waiting, in order, and whether the thread works with the lock released (a job or
    // a step ahead); while it does, only the thread touches the fields above.
    std::deque<Job *> jobs;
    bool working = false;
    uint64_t target = 0;  // while busy: where it will be once its work is done
    uint64_t lastUse = 0;
    // How many reads in a row went on near the end of the one before, and the furthest end
    // they reached: a sequential reader, and how far ahead of it the cursor may decode.
    unsigned streak = 0;
    uint64_t readTo = 0;
    std::condition_variable work;  // jobs queued, or a reason to look again
    std::thread thread;

    bool busy() const { return working || !jobs.empty(); }
};

CursorPool::CursorPool(RestartPoints &restarts, uint64_t size, IntegrityFrontier &frontier,
                       const std::atomic<bool> &cancelled)
    : restarts_(restarts), size_(size), window_(static_cast<size_t>(std::clamp<uint64_t>(size, 64 * 1024, kWindow))),
      frontier_(frontier), cancelled_(cancelled) {}

CursorPool::~CursorPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wakeCursors();
    }
    for (const auto &cursor : cursors_) cursor->thread.join();
}

void CursorPool::wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
    wakeCursors();
}

void CursorPool::wakeCursors() {
    for (const auto &cursor : cursors_) cursor->work.notify_one();
}

CursorPool::Cursor *CursorPool::newCursor() {
    cursors_.push_back(std::make_unique<Cursor>());
    Cursor &cursor = *cursors_.back();
    cursor.window = std::make_unique_for_overwrite<uint8_t[]>(window_);
    try {
        cursor.thread = std::thread([this, &cursor] { serve(cursor); });
    } catch (const std::system_error &) {
        cursors_.pop_back();  // no thread to be had: the cursors there are must do
        return nullptr;
    }
    return &cursor;
}

CursorPool::Result CursorPool::read(uint64_t offset, uint64_t end, uint8_t *out) {
    Job job{offset, end, out, false, std::nullopt};
    if (const std::optional<Result> refused = assign(job)) return *refused;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job.done.has_value(); });
    return *job.done;
}

// Weighs, in bytes to decode, every way to reach the job's offset, and queues it on the
// cheapest: a cursor whose window will hold it, one a little below it, or a restart. Waits
// when every cursor is busy and a restart is cheapest.
std::optional<CursorPool::Result> CursorPool::assign(Job &job) {
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    const uint64_t offset = job.offset;
    std::unique_lock lock(mutex_);
    while (!cancelled_.load(std::memory_order_relaxed)) {
        const uint64_t restartCost = offset - restarts_.below(offset) + kRestartCost;
        Cursor *best = nullptr, *oldestIdle = nullptr;
        uint64_t bestCost = kNever;
        for (const auto &owned : cursors_) {
            Cursor &c = *owned;
            uint64_t cost = kNever;
            if (!c.busy()) {
                if (!oldestIdle || c.lastUse < oldestIdle->lastUse) oldestIdle = &c;
                if (!c.decoder) continue;
                if (offset + c.filled >= c.pos && offset <= c.pos) cost = 0;
                else if (offset > c.pos) cost = offset - c.pos;
            } else if (offset + window_ >= c.target + kStep) {
                // Once its work is done it will be near its target, its window behind it.
                cost = (offset > c.target ? offset - c.target : 0) + kWaitCost;
            }
            if (cost < bestCost) {
                best = &c;
                bestCost = cost;
            }
        }
        Cursor *chosen = nullptr;
        if (best && bestCost <= restartCost) {
            chosen = best;
        } else if (cursors_.size() < restarts_.maxDecoders() && (chosen = newCursor())) {
            job.restart = true;
        } else if (cursors_.empty()) {
            return Result::Unreadable;
        } else if (oldestIdle) {
            chosen = oldestIdle;
            job.restart = true;
        }
        if (chosen) {
            if (job.restart) chosen->target = job.end;
            else chosen->target = std::max(chosen->busy() ? chosen->target : chosen->pos, job.end);
            chosen->lastUse = ++uses_;
            chosen->jobs.push_back(&job);
            chosen->work.notify_one();
            return std::nullopt;
        }
        ++waiting_;
        changed_.wait(lock);
        --waiting_;
    }
    return Result::Cancelled;
}

void CursorPool::serve(Cursor &c) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!c.jobs.empty()) {
            Job &job = *c.jobs.front();
            c.jobs.pop_front();
            c.working = true;
            lock.unlock();
            const Result result = run(c, job);
            lock.lock();
            settle(c, result);
            job.done = result;
        } else if (worthDecodingAhead(c)) {
            const uint64_t from = c.pos, to = std::min(size_, from + kShortStep);
            c.working = true;
            c.target = to;
            lock.unlock();
            const Result result = advance(c, from, to, nullptr);
            lock.lock();
            settle(c, result);
        } else {
            c.work.wait(lock);
        }
    }
}

// Under the lock: the work is done; the decoder is kept unless it failed.
void CursorPool::settle(Cursor &c, Result result) {
    if (result != Result::Ok) c.streak = 0;
    if (result == Result::Corrupt) c.corruptAt = c.pos;
    if (result != Result::Ok && result != Result::Corrupt) {
        c.decoder.reset();
        c.pos = c.filled = 0;
        c.ended = false;
        c.corruptAt.reset();
    }
    c.working = false;
    changed_.notify_all();
}

// Under the lock. Ahead of a sequential reader by at most half the window, so that the
// other half still holds what requests sent out of order may ask for.
bool CursorPool::worthDecodingAhead(const Cursor &c) const {
    return c.decoder && !c.ended && c.streak >= kSequentialReads && waiting_ == 0 && c.pos < size_ &&
           c.pos < c.readTo + window_ / 2 && !cancelled_.load(std::memory_order_relaxed);
}

CursorPool::Result CursorPool::run(Cursor &c, const Job &job) {
    const bool restart = job.restart || !c.decoder || job.offset + c.filled < c.pos;
    const uint64_t near = window_ / 4;
    const bool goesOn = !restart && job.offset + near >= c.readTo && job.offset <= c.readTo + near;
    c.streak = goesOn ? c.streak + 1 : 0;
    c.readTo = goesOn ? std::max(c.readTo, job.end) : job.end;
    if (restart) {
        c.decoder = restarts_.startAt(job.offset, std::move(c.decoder));
        c.pos = c.decoder->produced();
        c.filled = 0;
        c.ended = false;
        c.corruptAt.reset();
    } else if (c.corruptAt && (job.end > *c.corruptAt || job.end == size_)) {
        return Result::Corrupt;
    }
    return advance(c, job.offset, job.end, job.out);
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
        const uint64_t wanted = std::max(end - std::min(end, before), kShortStep);
        std::span<uint8_t> room(c.window.get() + at,
                                static_cast<size_t>(std::min<uint64_t>({window_ - at, kStep, wanted, size_ - before})));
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
