#include "small_file_cache.h"

#include <utility>

#include "memory_release.h"

namespace {

// What a slot costs beyond its bytes (the slot, its list and map nodes), so that kept
// failures count too.
constexpr size_t kSlotCost = 128;

}  // namespace

SmallFileCache::Bytes SmallFileCache::fetch(const void *entry, const std::function<std::optional<NSData>()> &extract) {
    std::unique_lock lock(mutex_);
    Slots::iterator slot;
    for (;;) {
        const auto found = index_.find(entry);
        if (found == index_.end()) {
            slots_.emplace_front().entry = entry;
            try {
                index_.emplace(entry, slots_.begin());
            } catch (...) {
                slots_.pop_front();
                throw;
            }
            slot = slots_.begin();
            break;
        }
        if (found->second->extracted) {
            slots_.splice(slots_.begin(), slots_, found->second);
            Bytes bytes = found->second->bytes;
            if (shrinkTo(capacity_)) {  // what reads held at the last extraction may go by now
                lock.unlock();
                giveFreedMemoryBack();
            }
            return bytes;
        }
        extracted_.wait(lock);  // another read extracts it
    }

    // The extraction runs unlocked: reads of other entries go on meanwhile, and nothing
    // drops a slot that is not extracted yet, so this one stays where it is.
    Bytes bytes;
    lock.unlock();
    try {
        if (std::optional<NSData> contents = extract())
            bytes = std::make_shared<const NSData>(std::move(*contents));
    } catch (...) {
        lock.lock();
        index_.erase(entry);
        slots_.erase(slot);
        extracted_.notify_all();
        throw;
    }
    lock.lock();
    slot->extracted = true;
    slot->bytes = bytes;
    slot->cost = (bytes ? bytes->length() : 0) + kSlotCost;
    cost_ += slot->cost;
    extracted_.notify_all();
    if (shrinkTo(capacity_)) {
        lock.unlock();
        giveFreedMemoryBack();
    }
    return bytes;
}

void SmallFileCache::clear() {
    std::unique_lock lock(mutex_);
    shrinkTo(0);
}

// glibc raises its mmap threshold after a large block is freed, so most copies come from
// its per-thread arenas, where freed ones stay resident: a thousand files of a megabyte read
// through the cache left some 20 MiB so beside it. So the memory is handed back (true)
// whenever a quarter of the cache's worth of copies has gone since the last time; about
// half of that stays.
bool SmallFileCache::shrinkTo(size_t limit) {
    // A read that holds bytes copied them under the lock, so a use count of one, read
    // under it, means no read holds them and none can take them before they go.
    for (auto slot = slots_.end(); cost_ > limit && slot != slots_.begin();) {
        --slot;
        if (!slot->extracted || (slot->bytes && slot->bytes.use_count() > 1))
            continue;
        cost_ -= slot->cost;
        dropped_ += slot->cost;
        index_.erase(slot->entry);
        slot = slots_.erase(slot);
    }
    if (dropped_ < capacity_ / 4 || dropped_ == 0)
        return false;
    dropped_ = 0;
    return true;
}
