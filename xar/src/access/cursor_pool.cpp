#include "access/cursor_pool.h"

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
// A restart that would decode this much before its offset makes the spill file (of an entry
// worth it): the entry is read out of order.
constexpr uint64_t kSpillFrom = 8 * kMiB;

}  // namespace

struct CursorPool::Cursor {
    std::unique_ptr<EntryDecoder> decoder;  // null until first used, or after a failed read
    MappedBuffer window;                    // a ring: byte p of the data at p % size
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
    bool retired = false;  // given up to another entry: the thread ends
    uint64_t target = 0;   // while busy: where it will be once its work is done
    uint64_t lastUse = 0;  // a stamp of the budget's
    // The spill file holds all it decoded from spillFrom on (written by its thread, read by
    // assign()).
    std::atomic<bool> spilling = false;
    std::atomic<uint64_t> spillFrom = 0;
    // How many reads in a row went on near the end of the one before, and the furthest end
    // they reached: a sequential reader, and how far ahead of it the cursor may decode.
    unsigned streak = 0;
    uint64_t readTo = 0;
    std::condition_variable work;  // jobs queued, or a reason to look again
    std::thread thread;

    bool busy() const { return working || !jobs.empty(); }
};

CursorPool::CursorPool(RestartPoints &restarts, uint64_t size, IntegrityFrontier &frontier,
                       const std::atomic<bool> &cancelled, ReaderBudget &budget)
    : restarts_(restarts), size_(size), window_(static_cast<size_t>(std::clamp<uint64_t>(size, 64 * 1024, kWindow))),
      frontier_(frontier), cancelled_(cancelled), budget_(budget), spill_(size) {
    budget_.join(*this);
}

CursorPool::~CursorPool() {
    budget_.leave(*this);  // from now on no takeover reaches these cursors
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wakeCursors();
        changed_.wait(lock, [&] { return retired_.empty(); });  // their threads are done with this pool
    }
    for (const auto &cursor : cursors_) cursor->thread.join();
    const size_t places = cursors_.size();
    cursors_.clear();  // their memory goes before their places are given back
    for (size_t i = 0; i < places; ++i) budget_.returnCursor();
}

void CursorPool::wake() {
    {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
        wakeCursors();
    }
    budget_.changed();  // and readers waiting for a place in the budget
}

void CursorPool::wakeCursors() {
    for (const auto &cursor : cursors_) cursor->work.notify_one();
}

CursorPool::Cursor *CursorPool::newCursor(MappedBuffer window) {
    try {
        cursors_.reserve(cursors_.size() + 1);
        auto cursor = std::make_unique<Cursor>();
        cursor->window = window.size() == window_ ? std::move(window) : MappedBuffer(window_);
        // It waits for the lock, held here, before it looks at its jobs.
        cursor->thread = std::thread([this, c = cursor.get()] { serve(*c); });
        cursors_.push_back(std::move(cursor));
    } catch (const std::exception &) {
        return nullptr;  // no memory or no thread to be had: the cursors there are must do
    }
    held.store(cursors_.size());
    return cursors_.back().get();
}

// Under the budget's lock: the idle cursor used least recently gives its window to the
// taker and leaves a checkpoint where it stood; its thread ends by itself, freeing its
// decoder (no join here: a taker never waits for another thread to be scheduled).
std::optional<MappedBuffer> CursorPool::yieldIdleCursor() {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    auto oldest = cursors_.end();
    for (auto it = cursors_.begin(); it != cursors_.end(); ++it)
        if (!(*it)->busy() && (oldest == cursors_.end() || (*it)->lastUse < (*oldest)->lastUse)) oldest = it;
    if (oldest == cursors_.end()) return std::nullopt;
    Cursor &given = **oldest;
    if (given.decoder && !given.ended && !given.corruptAt) restarts_.keep(*given.decoder);
    MappedBuffer window = std::move(given.window);
    given.retired = true;
    given.thread.detach();
    given.work.notify_one();
    retired_.push_back(std::move(*oldest));
    cursors_.erase(oldest);
    held.store(cursors_.size());
    return window;
}

bool CursorPool::readSpilled(uint64_t &offset, uint64_t end, uint8_t *&out) {
    if (!out || offset >= end) return false;
    if (spill_.read(offset, {out, static_cast<size_t>(end - offset)})) return true;
    const uint64_t kept = spill_.keptFrom(offset);
    if (offset < kept && spill_.read(offset, {out, static_cast<size_t>(kept - offset)})) {
        out += kept - offset;
        offset = kept;
    }
    return false;
}

CursorPool::Result CursorPool::read(uint64_t offset, uint64_t end, uint8_t *out) {
    if (readSpilled(offset, end, out)) return Result::Ok;
    Job job{offset, end, out, false, std::nullopt};
    if (const std::optional<Result> refused = assign(job)) return *refused;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job.done.has_value(); });
    return *job.done;
}

// Weighs, in bytes to decode, every way to reach the job's offset, and queues it on the
// cheapest: a cursor whose window will hold it, one a little below it, or a restart (of a
// new cursor, of this entry's least recently used idle one, or of one taken over from
// another entry). Waits when every cursor is busy and a restart is cheapest.
std::optional<CursorPool::Result> CursorPool::assign(Job &job) {
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    const uint64_t offset = job.offset;
    std::unique_lock lock(mutex_);
    // A place in the budget taken for a new cursor, and the window that came with it; given
    // back if the job goes elsewhere.
    struct Place {
        ReaderBudget &budget;
        bool held = false;
        MappedBuffer window;
        ~Place() {
            if (held) budget.returnCursor();
        }
    } place{budget_, false, {}};
    bool triedTakeOver = false;
    while (!cancelled_.load(std::memory_order_relaxed)) {
        const uint64_t seen = budget_.generation();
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
            } else if (c.spilling.load(std::memory_order_relaxed) && job.end <= c.target &&
                       spill_.keptFrom(offset) >= c.spillFrom.load(std::memory_order_relaxed)) {
                cost = kWaitCost;  // it writes all it decodes, up to the job's end: the spill file will hold it
            } else if (offset + window_ >= c.target + kStep) {
                // Once its work is done it will be near its target, its window behind it.
                cost = (offset > c.target ? offset - c.target : 0) + kWaitCost;
            }
            if (cost < bestCost) {
                best = &c;
                bestCost = cost;
            }
        }
        const bool room = cursors_.size() < restarts_.maxDecoders();
        Cursor *chosen = nullptr;
        if (best && bestCost <= restartCost) {
            chosen = best;
        } else if (room && (place.held || (place.held = budget_.takeFreeCursor()))) {
            chosen = newCursor(std::move(place.window));
            if (chosen) {
                place.held = false;
                job.restart = true;
            } else if (cursors_.empty()) {
                return Result::Unreadable;
            }
        } else if (oldestIdle) {
            chosen = oldestIdle;
            job.restart = true;
        } else if (room && !triedTakeOver) {
            // The budget is spent: another entry's idle cursor gives way.
            triedTakeOver = true;
            lock.unlock();
            std::optional<MappedBuffer> taken = budget_.takeOverCursor(*this);
            lock.lock();
            if (taken) {
                place.held = true;
                place.window = std::move(*taken);
            }
            continue;
        } else if (cursors_.empty()) {
            // Every cursor of the process is busy: wait until one is idle or free.
            lock.unlock();
            budget_.waitForCursor(seen, cancelled_);
            lock.lock();
            triedTakeOver = false;
            continue;
        }
        if (chosen) {
            if (job.restart && restarts_.worthSpilling() && offset - restarts_.below(offset) >= kSpillFrom)
                spill_.make();
            if (job.restart) chosen->target = job.end;
            else chosen->target = std::max(chosen->busy() ? chosen->target : chosen->pos, job.end);
            chosen->lastUse = budget_.tick();
            lastUse.store(chosen->lastUse);
            chosen->jobs.push_back(&job);
            chosen->work.notify_one();
            return std::nullopt;
        }
        ++waiting_;
        changed_.wait(lock);
        --waiting_;
        triedTakeOver = false;
    }
    return Result::Cancelled;
}

void CursorPool::serve(Cursor &c) {
    std::unique_lock lock(mutex_);
    while (!c.retired && !stopping_) {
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
    if (c.retired) {
        // Given up: the thread was detached, and the cursor goes with it.
        std::erase_if(retired_, [&](const std::unique_ptr<Cursor> &r) { return r.get() == &c; });
        changed_.notify_all();  // the destructor may wait for the last of these
    }
}

// Under the lock: the work is done; the decoder is kept unless it failed.
void CursorPool::settle(Cursor &c, Result result) {
    if (result != Result::Ok) c.streak = 0;
    if (result == Result::Corrupt) {
        c.corruptAt = c.pos;
        spill_.discard();  // the decoder found what it wrote wrong: the file may hold it
    }
    if (result == Result::TooMuchMemory && c.decoder) memoryNeeded_.store(c.decoder->memoryUse());
    if (result != Result::Ok && result != Result::Corrupt) {
        c.decoder.reset();
        c.pos = c.filled = 0;
        c.ended = false;
        c.corruptAt.reset();
    }
    c.working = false;
    changed_.notify_all();
    budget_.changed();  // idle now: another entry may take it over
}

// Under the lock. Ahead of a sequential reader by at most half the window, so that the
// other half still holds what requests sent out of order may ask for; not while other
// readers wait for a cursor, here or anywhere.
bool CursorPool::worthDecodingAhead(const Cursor &c) const {
    return c.decoder && !c.ended && c.streak >= kSequentialReads && waiting_ == 0 &&
           !budget_.othersWaiting() && c.pos < size_ &&
           c.pos < c.readTo + window_ / 2 && !cancelled_.load(std::memory_order_relaxed);
}

CursorPool::Result CursorPool::run(Cursor &c, const Job &job) {
    const bool restart = job.restart || !c.decoder || job.offset + c.filled < c.pos;
    // The spill file may have come to hold it while the job waited.
    if (restart && job.out && spill_.read(job.offset, {job.out, static_cast<size_t>(job.end - job.offset)}))
        return Result::Ok;
    const uint64_t near = window_ / 4;
    const bool goesOn = !restart && job.offset + near >= c.readTo && job.offset <= c.readTo + near;
    c.streak = goesOn ? c.streak + 1 : 0;
    c.readTo = goesOn ? std::max(c.readTo, job.end) : job.end;
    if (restart) {
        c.decoder = restarts_.startAt(job.offset, std::move(c.decoder));
        c.spilling.store(false, std::memory_order_relaxed);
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
                std::memcpy(out + (next - offset), c.window.data() + at, n);
                next += n;
            }
            next = upTo;
        }
        if (next >= end) return Result::Ok;
        if (cancelled_.load(std::memory_order_relaxed)) return Result::Cancelled;

        const uint64_t before = c.pos;
        const size_t at = static_cast<size_t>(before % window_);
        const uint64_t wanted = std::max(end - std::min(end, before), kShortStep);
        std::span<uint8_t> room(c.window.data() + at,
                                static_cast<size_t>(std::min<uint64_t>({window_ - at, kStep, wanted, size_ - before})));
        const EntryDecoder::Step step = c.decoder->decode(room);
        const uint64_t wrote = c.decoder->produced() - before;
        c.pos += wrote;
        c.filled = std::min<uint64_t>(window_, c.filled + wrote);
        if (wrote > 0 && !frontier_.offer(before, {c.window.data() + at, static_cast<size_t>(wrote)},
                                          c.decoder->consumed()))
            return Result::Cancelled;
        if (wrote > 0 && step != EntryDecoder::Step::Corrupt) {
            const bool held = spill_.append(before, {c.window.data() + at, static_cast<size_t>(wrote)});
            if (held && !c.spilling.load(std::memory_order_relaxed)) c.spillFrom.store(before, std::memory_order_relaxed);
            c.spilling.store(held, std::memory_order_relaxed);
        }
        restarts_.passed(*c.decoder);
        switch (step) {
        case EntryDecoder::Step::Corrupt: return Result::Corrupt;
        case EntryDecoder::Step::Unreadable: return Result::Unreadable;
        case EntryDecoder::Step::TooMuchMemory: return Result::TooMuchMemory;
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
        case EntryDecoder::Step::TooMuchMemory: return Result::TooMuchMemory;
        case EntryDecoder::Step::Ok:
            if (room.empty()) return Result::Corrupt;  // decodes past the data's size
            break;
        }
    }
}

}  // namespace xar
