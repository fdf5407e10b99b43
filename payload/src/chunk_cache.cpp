#include "chunk_cache.h"

#include <algorithm>

namespace payload {

struct ChunkCache::Entry {
    uint64_t size = 0;
    bool done = false, ok = false;
    bool read = false;  // by a reader: decoded ahead and not yet read, it is kept longer
    std::shared_ptr<const xar::MappedBuffer> bytes;
    std::string why;
    std::list<size_t>::iterator place;
};

ChunkCache::ChunkCache(Decode decode, SizeOf sizeOf, Limits limits)
    : decode_(std::move(decode)), sizeOf_(std::move(sizeOf)), limits_(limits) {}

ChunkCache::~ChunkCache() {
    cancel();
    for (std::thread &worker : workers_) worker.join();
}

void ChunkCache::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    asked_.clear();
    changed_.notify_all();
}

std::shared_ptr<const xar::MappedBuffer> ChunkCache::get(size_t index, std::string &why) { return find(index, true, why); }

std::shared_ptr<const xar::MappedBuffer> ChunkCache::find(size_t index, bool reader, std::string &why) {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
        why = "cancelled";
        return nullptr;
    }
    if (auto found = entries_.find(index); found != entries_.end()) {
        const std::shared_ptr<Entry> entry = found->second;
        recency_.splice(recency_.end(), recency_, entry->place);
        entry->read = entry->read || reader;
        changed_.wait(lock, [&] { return entry->done || cancelled_; });
        if (!entry->done || cancelled_) {
            why = "cancelled";
            return nullptr;
        }
        if (!entry->ok) why = entry->why;
        return entry->bytes;
    }
    // Nobody has it: decode it here, in the cache already so that others wait for this decode.
    const auto entry = std::make_shared<Entry>();
    entry->size = sizeOf_(index);
    entry->read = reader;
    entry->place = recency_.insert(recency_.end(), index);
    try {
        entries_.emplace(index, entry);
    } catch (const std::bad_alloc &) {
        recency_.erase(entry->place);
        throw;
    }
    held_ += entry->size;
    evictLocked();
    lock.unlock();

    std::shared_ptr<xar::MappedBuffer> bytes;
    bool ok = false;
    std::string failure;
    try {
        bytes = std::make_shared<xar::MappedBuffer>(entry->size);
        ok = decode_(index, {bytes->data(), bytes->size()}, cancelled_, failure);
    } catch (const std::bad_alloc &) {
        failure = "no memory to decode chunk " + std::to_string(index);
    }

    lock.lock();
    entry->done = true;
    entry->ok = ok;
    if (ok) {
        entry->bytes = std::move(bytes);
    } else {
        // Not kept: the next reader tries again (and a changed source fails again).
        entry->why = failure;
        recency_.erase(entry->place);
        entries_.erase(index);
        held_ -= entry->size;
    }
    changed_.notify_all();
    if (!ok) why = failure;
    return entry->bytes;
}

void ChunkCache::evictLocked() {
    // Chunks read already go first, least recently used first; then those decoded ahead of
    // a reader that has not come to them (only when more readers go forward than fit).
    for (const bool unreadToo : {false, true}) {
        for (auto it = recency_.begin(); held_ > limits_.bytes && it != recency_.end();) {
            auto found = entries_.find(*it);
            const Entry &entry = *found->second;
            if (!entry.done || (!entry.read && !unreadToo)) {
                ++it;  // being decoded (others wait for it), or not read yet
                continue;
            }
            held_ -= entry.size;
            entries_.erase(found);
            it = recency_.erase(it);
        }
    }
}

void ChunkCache::ahead(size_t index) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || limits_.aheadWorkers == 0 || entries_.contains(index) ||
        asked_.size() + aheadBusy_ >= limits_.aheadChunks ||
        std::find(asked_.begin(), asked_.end(), index) != asked_.end())
        return;
    try {
        asked_.push_back(index);
        // Without threads (or memory for them) fewer decode ahead, or none: reads go on.
        while (workers_.size() < limits_.aheadWorkers) workers_.emplace_back([this] { workAhead(); });
    } catch (const std::exception &) {
        if (workers_.empty()) asked_.clear();
    }
    changed_.notify_all();
}

void ChunkCache::workAhead() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return cancelled_ || !asked_.empty(); });
        if (cancelled_) return;
        const size_t index = asked_.front();
        asked_.pop_front();
        ++aheadBusy_;
        lock.unlock();
        std::string why;
        try {
            find(index, false, why);  // a failure is the reader's to see when it gets there
        } catch (const std::bad_alloc &) {
        }
        lock.lock();
        --aheadBusy_;
    }
}

}  // namespace payload
