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

ChunkCache::Limits ChunkCache::fitted(Limits limits, const StreamBudget &budget) {
    if (limits.chunkBytes == 0) return limits;
    const uint64_t room = std::min(limits.bytes, budget.limits().bytes) / limits.chunkBytes;
    const uint64_t ahead = room > 2 ? room - 2 : 0;
    limits.aheadChunks = static_cast<size_t>(std::min<uint64_t>(limits.aheadChunks, ahead));
    limits.aheadWorkers = std::min(limits.aheadWorkers, limits.aheadChunks);
    return limits;
}

ChunkCache::ChunkCache(Decode decode, SizeOf sizeOf, Limits limits, StreamBudget &budget, Decoded decoded)
    : decode_(std::move(decode)), sizeOf_(std::move(sizeOf)), decoded_(std::move(decoded)), limits_(fitted(limits, budget)),
      budget_(budget) {
    budget_.join(*this, limits_.aheadWorkers, limits_.decoderBytes, limits_.chunkBytes);
}

ChunkCache::~ChunkCache() {
    cancel();
    budget_.leave(*this);
    budget_.released(held_);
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
        if (reader) lastUse = budget_.tick();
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
    if (reader) lastUse = budget_.tick();
    entry->place = recency_.insert(recency_.end(), index);
    try {
        entries_.emplace(index, entry);
    } catch (const std::bad_alloc &) {
        recency_.erase(entry->place);
        throw;
    }
    held_ += entry->size;
    const uint64_t dropped = evictLocked(limits_.bytes, false);
    lock.unlock();
    budget_.released(dropped);
    budget_.charge(*this, entry->size);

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
        budget_.released(entry->size);
    }
    changed_.notify_all();
    if (!ok) {
        why = failure;
        return nullptr;
    }
    std::shared_ptr<const xar::MappedBuffer> decoded = entry->bytes;
    lock.unlock();
    if (decoded_) decoded_(index, decoded);
    return decoded;
}

uint64_t ChunkCache::evictLocked(uint64_t keep, bool unreadFirst) {
    // Within the stream, chunks read already go first, least recently used first; then
    // those decoded ahead of a reader that has not come to them (only when more readers go
    // forward than fit). A stream giving way to others has no reader coming soon: what it
    // decoded ahead goes first. Never a chunk being decoded (others wait for it) or one a
    // reader copies from (dropping it would free nothing).
    // The two chunks read last go only after the others: readers going forward are in
    // them, and come back for their next reads; dropping one for chunks decoded ahead of
    // another reader would have each of its reads decode it again.
    size_t current[2] = {SIZE_MAX, SIZE_MAX};
    size_t seen = 0;
    for (auto it = recency_.rbegin(); it != recency_.rend() && seen < 2; ++it)
        if (entries_.at(*it)->read) current[seen++] = *it;
    uint64_t dropped = 0;
    for (const int pass : {0, 1, 2}) {
        for (auto it = recency_.begin(); held_ > keep && it != recency_.end();) {
            auto found = entries_.find(*it);
            const Entry &entry = *found->second;
            const bool kept = (pass == 0 && entry.read == unreadFirst) ||
                              (pass < 2 && (*it == current[0] || *it == current[1]));
            if (!entry.done || kept || entry.bytes.use_count() > 1) {
                ++it;
                continue;
            }
            held_ -= entry.size;
            dropped += entry.size;
            entries_.erase(found);
            it = recency_.erase(it);
        }
    }
    return dropped;
}

uint64_t ChunkCache::giveWay(uint64_t bytes, bool forOthers) {
    std::lock_guard lock(mutex_);
    const uint64_t dropped = evictLocked(held_ > bytes ? held_ - bytes : 0, forOthers);
    budget_.released(dropped);
    return dropped;
}

void ChunkCache::ahead(size_t index) {
    {
        std::lock_guard lock(mutex_);
        // Those decoded ahead of the same reader and not read yet count too, however far
        // ahead it asks: those between the chunk read nearest below this one and it. Those
        // of a run given up, behind a reader, hold no place.
        size_t reader = 0, unread = 0;
        for (const auto &[at, entry] : entries_)
            if (at < index && entry->read) reader = std::max(reader, at + 1);
        for (const auto &[at, entry] : entries_)
            if (at >= reader && at < index && entry->done && !entry->read) ++unread;
        if (cancelled_ || limits_.aheadWorkers == 0 || entries_.contains(index) ||
            asked_.size() + aheadBusy_ + unread >= limits_.aheadChunks ||
            std::find(asked_.begin(), asked_.end(), index) != asked_.end())
            return;
        asked_.push_back(index);
    }
    bool asked = false;
    try {
        asked = budget_.askAhead(*this);
    } catch (const std::bad_alloc &) {
    }
    if (!asked) {
        std::lock_guard lock(mutex_);
        std::erase(asked_, index);
    }
}

void ChunkCache::decodeOneAhead() {
    std::unique_lock lock(mutex_);
    if (cancelled_ || asked_.empty()) return;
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

}  // namespace payload
