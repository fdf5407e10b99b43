/*
 * Shares out a fixed number of places and checkpoint bytes among the readers. Places are atomic
 * counts; takeovers, waits and checkpoint accounting each have a mutex of their own. A waiter must
 * note generation() before it looks for a cursor, so that a change during the search still ends
 * its wait.
 */
#include "access/reader_budget.h"

#include <algorithm>
#include <utility>

namespace xar {

ReaderBudget::ReaderBudget(Limits limits)
    : limits_(limits), freeCursors_(limits.cursors), freeHashers_(limits.hashers),
      freeReadAheads_(limits.readAheads), blockDecoders_(limits.blockDecoders) {}

ReaderBudget &ReaderBudget::process() {
    static ReaderBudget budget(kProcessLimits);
    return budget;
}

bool ReaderBudget::takeOne(std::atomic<size_t> &free) {
    size_t now = free.load();
    // A failed exchange reloads now, so the loop ends at 0 and the unsigned count cannot wrap.
    while (now > 0)
        if (free.compare_exchange_weak(now, now - 1)) return true;
    return false;
}

void ReaderBudget::join(CursorHolder &holder) {
    std::lock_guard lock(cursorsMutex_);
    cursorHolders_.push_back(&holder);
}

void ReaderBudget::leave(CursorHolder &holder) {
    std::lock_guard lock(cursorsMutex_);
    std::erase(cursorHolders_, &holder);
}

bool ReaderBudget::takeFreeCursor() { return takeOne(freeCursors_); }

void ReaderBudget::returnCursor() {
    freeCursors_.fetch_add(1);
    // After the count is raised, so a woken waiter can find the place.
    changed();
}

std::optional<MappedBuffer> ReaderBudget::takeOverCursor(const CursorHolder &taker) {
    std::lock_guard lock(cursorsMutex_);
    // A place freed meanwhile serves as well, without taking anything.
    if (takeFreeCursor()) return MappedBuffer();
    // By last use as it is now: the holders go on using theirs meanwhile.
    std::vector<std::pair<uint64_t, CursorHolder *>> others;
    for (CursorHolder *holder : cursorHolders_)
        if (holder != &taker && holder->held.load() > 0) others.emplace_back(holder->lastUse.load(), holder);
    std::sort(others.begin(), others.end());
    // held is only a hint: a holder may have nothing idle, and then the next is asked. A window
    // handed over brings its place along, so freeCursors_ stays as it is.
    for (const auto &[used, holder] : others)
        if (std::optional<MappedBuffer> window = holder->yieldIdleCursor()) return window;
    return std::nullopt;
}

void ReaderBudget::changed() {
    // Without the lock, a waiter that has just tested the generation could miss the wake-up before
    // it sleeps.
    std::lock_guard lock(waitMutex_);
    generation_.fetch_add(1);
    waitChanged_.notify_all();
}

void ReaderBudget::waitForCursor(uint64_t seen, const std::atomic<bool> &cancelled) {
    std::unique_lock lock(waitMutex_);
    waiters_.fetch_add(1);
    // If seen is 7 and a cursor was freed since, the generation is 8 and this returns at once.
    // Setting cancelled wakes nobody by itself: changed() has to follow.
    waitChanged_.wait(lock, [&] { return generation_.load() != seen || cancelled.load(); });
    waiters_.fetch_sub(1);
}

void ReaderBudget::join(CheckpointHolder &holder) {
    std::lock_guard lock(checkpointsMutex_);
    checkpointHolders_.push_back(&holder);
}

void ReaderBudget::leave(CheckpointHolder &holder) {
    std::lock_guard lock(checkpointsMutex_);
    std::erase(checkpointHolders_, &holder);
    checkpointBytes_ -= holder.charged_;
    holder.charged_ = holder.standing_ = 0;
}

bool ReaderBudget::admitCheckpoint(CheckpointHolder &holder, uint64_t bytes, bool standing,
                                   const std::function<bool()> &insert) {
    // Held across dropCheckpoints() and insert, so neither may call the checkpoint functions here.
    std::lock_guard lock(checkpointsMutex_);
    // The least recently used other holder with something to give in this round.
    auto oldest = [&](bool evenStanding) {
        CheckpointHolder *found = nullptr;
        uint64_t foundUse = 0;
        for (CheckpointHolder *other : checkpointHolders_) {
            if (other == &holder || other->charged_ <= (evenStanding ? 0 : other->standing_)) continue;
            const uint64_t used = other->lastUse.load();
            if (!found || used < foundUse) {
                found = other;
                foundUse = used;
            }
        }
        return found;
    };
    for (const bool evenStanding : {false, true}) {
        while (checkpointBytes_ + bytes > limits_.checkpointBytes) {
            CheckpointHolder *other = oldest(evenStanding);
            if (!other) break;
            other->dropCheckpoints(evenStanding);
            const uint64_t left = evenStanding ? 0 : other->standing_;
            // With 300 charged and 50 standing, the first round frees 250 and leaves 50 for the
            // second.
            checkpointBytes_ -= other->charged_ - left;
            other->charged_ = other->standing_ = left;
        }
    }
    // insert runs only once the bytes fit. If it declines, nothing is charged, but what others
    // dropped stays dropped.
    if (checkpointBytes_ + bytes > limits_.checkpointBytes || !insert()) return false;
    holder.charged_ += bytes;
    // Replaced, not added: the former standing checkpoint stays charged but now goes in the first
    // round.
    if (standing) holder.standing_ = bytes;
    checkpointBytes_ += bytes;
    return true;
}

uint64_t ReaderBudget::checkpointBytes() const {
    std::lock_guard lock(checkpointsMutex_);
    return checkpointBytes_;
}

}  // namespace xar
