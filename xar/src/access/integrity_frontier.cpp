#include "access/integrity_frontier.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace xar {

namespace {

// Smaller entries are hashed on the callers' threads.
constexpr uint64_t kThreadFrom = 1024 * 1024;
// Work of one hashing step, between looks at cancel().
constexpr uint64_t kStep = 1024 * 1024;
// Decoded bytes queued for the hasher before offers wait: kChunks buffers, made once each.
constexpr size_t kChunks = 8;
constexpr size_t kChunkBytes = 1024 * 1024;
// A served range that starts this far past what came before is a jump, not a continuation.
constexpr uint64_t kFollowSlack = 16 * 1024 * 1024;
// A hasher with nothing to do for this long ends, giving back its thread and buffers: an
// entry left open unread holds neither.
constexpr auto kIdle = std::chrono::milliseconds(100);

}  // namespace

IntegrityFrontier::IntegrityFrontier(const Archive &archive, DataElement &data, ReaderBudget &budget)
    : archive_(archive), budget_(budget), heapOffset_(data.offset), length_(data.length), size_(data.size),
      stored_(data.raw), archived_(std::move(data.archived)), extracted_(std::move(data.extracted)) {
    hashOnce_ = stored_ && archived_.digest && extracted_.digest &&
                std::strcmp(archived_.digest->name(), extracted_.digest->name()) == 0;
    if (hashOnce_) extracted_.digest.reset();
    wantsDecoded_ = !stored_ && extracted_.digest.has_value();
    threaded_ = (archived_.digest || extracted_.digest || hashOnce_) && std::max(size_, length_) >= kThreadFrom;
}

IntegrityFrontier::~IntegrityFrontier() {
    cancel();
    if (thread_.joinable()) thread_.join();
}

// Under the lock.
bool IntegrityFrontier::startThread() {
    if (running_) return true;
    if (!threaded_) return false;
    ReaderBudget::ThreadPlace place = budget_.hasher();
    // No thread to be had: the callers hash, from now on (they never hash beside a thread).
    if (!place) {
        threaded_ = false;
        return false;
    }
    if (thread_.joinable()) thread_.join();  // one that ended, idle
    try {
        thread_ = std::thread([this, place = std::move(place)] {
            (void)place;  // held while the thread runs
            pthread_setname_np(pthread_self(), "xar-hash");
            run();
        });
    } catch (const std::system_error &) {
        threaded_ = false;
        return false;
    }
    running_ = true;
    return true;
}

bool IntegrityFrontier::offer(uint64_t offset, std::span<const uint8_t> bytes, uint64_t inputEnd) {
    const uint64_t end = offset + bytes.size();
    // Most offers come from readers away from the frontier: no lock for those.
    uint64_t at = frontier_.load(std::memory_order_acquire);
    if (offset > at || end <= at) return true;
    std::unique_lock lock(mutex_);
    // One offer queues at a time, so that the bytes go in in order.
    changed_.wait(lock, [&] { return !offering_ || cancelled_; });
    if (cancelled_) return false;
    at = frontier_.load(std::memory_order_relaxed);
    // Once the answer is known (a heap read failed), nothing more is hashed.
    if (offset > at || end <= at || verdict_) return true;
    if (wantsDecoded_ && threaded_ && startThread()) {
        offering_ = true;
        while (at < end) {
            changed_.wait(lock, [&] {
                return !freeChunks_.empty() || chunks_.size() < kChunks || cancelled_ || verdict_;
            });
            if (cancelled_ || verdict_) break;
            if (freeChunks_.empty()) {
                try {
                    chunks_.emplace_back(kChunkBytes);
                } catch (const std::bad_alloc &) {
                    if (chunks_.empty()) break;  // no memory at all: offered again later
                    changed_.wait(lock, [&] { return !freeChunks_.empty() || cancelled_ || verdict_; });
                    continue;
                }
                freeChunks_.push_back(chunks_.back().data());
            }
            uint8_t *chunk = freeChunks_.back();
            freeChunks_.pop_back();
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, end - at));
            std::memcpy(chunk, bytes.data() + (at - offset), n);
            queue_.push_back({chunk, n});
            at += n;
            frontier_.store(at, std::memory_order_release);
            changed_.notify_all();
        }
        offering_ = false;
        changed_.notify_all();
        if (cancelled_) return false;
    } else {
        if (wantsDecoded_) extracted_.digest->update(bytes.subspan(static_cast<size_t>(at - offset)));
        frontier_.store(end, std::memory_order_release);
    }
    // The archived checksum trails the heap bytes the frontier was decoded from.
    heapTarget_ = std::max(heapTarget_, std::min(inputEnd, length_));
    if (threaded_ && heapDone_ < heapTarget_ && archived_.digest) startThread();
    if (threaded_) changed_.notify_all();
    return true;
}

void IntegrityFrontier::follow(uint64_t offset, uint64_t end) {
    std::lock_guard lock(mutex_);
    if (offset > heapTarget_ + kFollowSlack || end <= heapTarget_) return;
    heapTarget_ = std::min(end, length_);
    if (threaded_ && startThread()) changed_.notify_all();
}

uint64_t IntegrityFrontier::heapPassed() {
    std::lock_guard lock(mutex_);
    return heapTarget_;
}

void IntegrityFrontier::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
}

bool IntegrityFrontier::allHashed() const {
    return queue_.empty() && !hashing_ && heapDone_ == length_ &&
           (!wantsDecoded_ || frontier_.load(std::memory_order_relaxed) == size_);
}

IntegrityFrontier::Verdict IntegrityFrontier::verdict() {
    if (hashOnce_) {
        const std::vector<uint8_t> digest = archived_.digest->finish();
        return hexEquals(archived_.hex, digest) && hexEquals(extracted_.hex, digest) ? Verdict::Passed
                                                                                     : Verdict::Failed;
    }
    return passes(archived_) && passes(extracted_) ? Verdict::Passed : Verdict::Failed;
}

bool IntegrityFrontier::step(std::unique_lock<std::mutex> &lock) {
    if (!queue_.empty()) {
        const Queued chunk = queue_.front();
        queue_.pop_front();
        hashing_ = true;
        lock.unlock();
        extracted_.digest->update({chunk.bytes, chunk.size});
        lock.lock();
        hashing_ = false;
        freeChunks_.push_back(chunk.bytes);
        changed_.notify_all();
        return true;
    }
    if (heapDone_ >= heapTarget_) return false;
    // Stored bytes are decoded bytes too; encoded ones only need the archived checksum.
    const uint64_t from = heapDone_;
    hashing_ = true;
    if (heapAhead_) heapAhead_->allow(heapTarget_ - aheadFrom_);
    const size_t n = static_cast<size_t>(std::min(kStep, heapTarget_ - from));
    lock.unlock();
    std::span<const uint8_t> bytes;
    // Read here, into pages of the step's own: a thousand entries open keep no buffer each.
    MappedBuffer piece;
    if (heapAhead_) {
        bytes = heapAhead_->next();
    } else {
        try {
            piece = MappedBuffer(n);
        } catch (const std::bad_alloc &) {
        }
        if (!piece.empty() && archive_.readHeap(heapOffset_ + from, {piece.data(), n})) bytes = {piece.data(), n};
    }
    const bool read = !bytes.empty();
    if (read) {
        if (archived_.digest) archived_.digest->update(bytes);
        if (stored_ && extracted_.digest) extracted_.digest->update(bytes);
        if (heapAhead_) heapAhead_->release();
    }
    lock.lock();
    hashing_ = false;
    if (!read) verdict_ = Verdict::Unreadable;
    else heapDone_ = from + bytes.size();
    changed_.notify_all();
    return read;
}

void IntegrityFrontier::run() {
    std::unique_lock lock(mutex_);
    if (archived_.digest || (stored_ && extracted_.digest)) {
        if (ReaderBudget::ThreadPlace place = budget_.readAhead()) {
            try {
                heapAhead_ = std::make_unique<HeapReadAhead>(archive_, heapOffset_ + heapDone_, length_ - heapDone_);
                heapAheadPlace_ = std::move(place);
                aheadFrom_ = heapDone_;
            } catch (const std::exception &) {
                // no thread or memory to be had: this one reads the heap too
            }
        }
    }
    while (!cancelled_ && !verdict_) {
        if (step(lock)) continue;
        if (finishing_ && allHashed()) {
            verdict_ = verdict();
            changed_.notify_all();
            break;
        }
        const bool work = changed_.wait_for(lock, kIdle, [&] {
            return cancelled_ || !queue_.empty() || heapDone_ < heapTarget_ || (finishing_ && allHashed());
        });
        if (!work && !finishing_) break;
    }
    // The thread ends: what it held goes, and a later offer starts another.
    heapAhead_.reset();
    heapAheadPlace_.release();
    if (queue_.empty() && !offering_) {
        freeChunks_.clear();
        chunks_.clear();
    }
    running_ = false;
    changed_.notify_all();
}

IntegrityFrontier::Verdict IntegrityFrontier::finish() {
    std::unique_lock lock(mutex_);
    if (verdict_) return *verdict_;
    if (!archived_.digest && !extracted_.digest) {
        verdict_ = Verdict::Passed;
        return *verdict_;
    }
    finishing_ = true;
    heapTarget_ = length_;
    if (threaded_ && startThread()) {
        changed_.notify_all();
        changed_.wait(lock, [&] { return verdict_ || cancelled_; });
        return verdict_ ? *verdict_ : Verdict::Cancelled;
    }
    // Hashed here: one caller at a time does the steps, the others wait for its answer.
    while (!verdict_) {
        if (cancelled_) return Verdict::Cancelled;
        if (hashing_) {
            changed_.wait(lock);
            continue;
        }
        if (step(lock)) continue;
        if (!verdict_ && allHashed()) verdict_ = verdict();
    }
    changed_.notify_all();
    return *verdict_;
}

}  // namespace xar
