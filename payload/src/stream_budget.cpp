/*
 * Shares out kept chunk bytes, memory leased to passes, and a pool of threads decoding ahead. Kept
 * bytes and leases are atomic counters; holdersMutex_ guards the list walked when charge() has to
 * make room, and poolMutex_ the asks, the running totals and each holder's ahead fields. An ask
 * goes from askAhead() into asks_, and workAhead() picks it once its memory fits. A holder must
 * join() first, since its bounds are set there, and leave() before it is destroyed.
 */
#include "stream_budget.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace payload {

StreamBudget::~StreamBudget() {
    {
        std::lock_guard lock(poolMutex_);
        stopping_ = true;
        asks_.clear();
        poolChanged_.notify_all();
    }
    // Joined with poolMutex_ free: a worker must take it again to see stopping_ and return.
    for (std::thread &thread : threads_) thread.join();
}

StreamBudget &StreamBudget::process() {
    static StreamBudget budget(kProcessLimits);
    return budget;
}

void StreamBudget::join(ChunkHolder &holder, size_t aheadAtOnce, uint64_t decoderBytes, uint64_t chunkBytes) {
    {
        std::lock_guard lock(holdersMutex_);
        holders_.push_back(&holder);
    }
    std::lock_guard lock(poolMutex_);
    holder.aheadAtOnce_ = aheadAtOnce;
    holder.aheadDecoder_ = decoderBytes;
    holder.aheadChunk_ = chunkBytes;
    holder.aheadRunning_ = 0;
}

void StreamBudget::leave(ChunkHolder &holder) {
    {
        std::lock_guard lock(holdersMutex_);
        std::erase(holders_, &holder);
    }
    // With its asks erased, and no more made, no worker can pick this holder up again, so
    // aheadRunning_ only falls and the wait ends with its last decode.
    std::unique_lock lock(poolMutex_);
    std::erase(asks_, &holder);
    poolChanged_.wait(lock, [&] { return holder.aheadRunning_ == 0; });
}

void StreamBudget::charge(ChunkHolder &holder, uint64_t bytes) {
    const uint64_t now = held_.fetch_add(bytes) + bytes;
    for (uint64_t peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
    }
    if (now <= limits_.bytes) return;
    std::lock_guard lock(holdersMutex_);
    auto over = [&] {
        const uint64_t held = held_.load();
        return held > limits_.bytes ? held - limits_.bytes : 0;
    };
    // Checked again under the lock: another charge may have made room while this one waited.
    if (over() == 0) return;
    // Stamps read once: they move while the others are read.
    std::vector<std::pair<uint64_t, ChunkHolder *>> others;
    others.reserve(holders_.size());
    for (ChunkHolder *other : holders_)
        if (other != &holder) others.emplace_back(other->lastUse.load(), other);
    std::sort(others.begin(), others.end());
    for (const auto &[stamp, other] : others) {
        if (over() == 0) return;
        other->giveWay(over(), true);
    }
    if (uint64_t rest = over()) holder.giveWay(rest, false);
}

StreamBudget::PassLease StreamBudget::leasePass(uint64_t want, uint64_t least) {
    uint64_t leased = passLeased_.load();
    uint64_t bytes;
    do {
        const uint64_t free = leased < limits_.passBytes ? limits_.passBytes - leased : 0;
        // With a limit of 544, 500 leased, want 100 and least 60, free is 44 and the lease is 60.
        // The total, 560, then passes the limit, which is why free is compared before subtracting.
        bytes = std::max(std::min(want, free), least);
    } while (!passLeased_.compare_exchange_weak(leased, leased + bytes));
    return PassLease(*this, bytes);
}

bool StreamBudget::askAhead(ChunkHolder &holder) {
    std::lock_guard lock(poolMutex_);
    if (stopping_ || limits_.aheadThreads == 0) return false;
    try {
        // Started as asks come, kept for the budget's life; with fewer threads (or none)
        // fewer decode ahead, and reads decode for themselves.
        if (threads_.size() < limits_.aheadThreads) threads_.emplace_back([this] { workAhead(); });
    } catch (const std::system_error &) {
    }
    if (threads_.empty()) return false;
    asks_.push_back(&holder);
    poolChanged_.notify_all();
    return true;
}

size_t StreamBudget::aheadRunning() const {
    std::lock_guard lock(poolMutex_);
    return running_;
}

size_t StreamBudget::peakAheadRunning() const {
    std::lock_guard lock(poolMutex_);
    return peakRunning_;
}

void StreamBudget::workAhead() {
    std::unique_lock lock(poolMutex_);
    for (;;) {
        // The first ask whose stream has fewer than its bound decoding, and whose decoder
        // and chunk fit beside those running (a stream with none running always goes on):
        // streams of large chunks together hold no more being decoded than the bytes.
        auto next = asks_.end();
        poolChanged_.wait(lock, [&] {
            next = std::find_if(asks_.begin(), asks_.end(), [&](const ChunkHolder *h) {
                // With 150 MiB of decoders running against a limit of 160, an ask needing 13 waits
                // if its stream already has one running, and goes if it has none.
                return h->aheadRunning_ < h->aheadAtOnce_ &&
                       (h->aheadRunning_ == 0 ||
                        (decoderBytesRunning_ + h->aheadDecoder_ <= limits_.aheadDecoderBytes &&
                         chunkBytesRunning_ + h->aheadChunk_ <= limits_.bytes));
            });
            return stopping_ || next != asks_.end();
        });
        if (stopping_) return;
        ChunkHolder &holder = **next;
        asks_.erase(next);
        ++holder.aheadRunning_;
        decoderBytesRunning_ += holder.aheadDecoder_;
        chunkBytesRunning_ += holder.aheadChunk_;
        peakRunning_ = std::max(peakRunning_, ++running_);
        // Unlocked so that other workers and new asks go on during the decode; the raised
        // aheadRunning_ holds leave() back, which keeps holder valid.
        lock.unlock();
        holder.decodeOneAhead();
        lock.lock();
        --holder.aheadRunning_;
        decoderBytesRunning_ -= holder.aheadDecoder_;
        chunkBytesRunning_ -= holder.aheadChunk_;
        --running_;
        // Wakes leave() as well as workers whose asks did not fit before.
        poolChanged_.notify_all();
    }
}

}  // namespace payload
