#include "access/reader_registry.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace xar {

std::shared_ptr<EntryReader> ReaderRegistry::open(const xar_file_entry *entry, const Make &make,
                                                  std::string &why) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            why = "the archive's readers are stopped";
            return nullptr;
        }
        if (corrupt_.count(entry)) {
            why = "corrupt";
            return nullptr;
        }
        // Now and then, forget the readers that are gone.
        if (++opens_ % 256 == 0) std::erase_if(live_, [](const auto &item) { return item.second.expired(); });
        const auto found = live_.find(entry);
        if (found != live_.end())
            if (std::shared_ptr<SharedEntryReader> reader = found->second.lock(); reader && !reader->cancelled())
                return handleOn(std::move(reader));
    }
    // Made outside the lock: opening may read the archive. Two first opens at once may both
    // make one; the first to register it wins and the other's is dropped.
    std::shared_ptr<SharedEntryReader> made = make(why);
    if (!made) return nullptr;
    std::unique_lock lock(mutex_);
    if (stopped_) {
        lock.unlock();  // made ends outside the lock
        made->cancel();
        why = "the archive's readers are stopped";
        return nullptr;
    }
    std::weak_ptr<SharedEntryReader> &slot = live_[entry];
    if (std::shared_ptr<SharedEntryReader> other = slot.lock(); other && !other->cancelled())
        return handleOn(std::move(other));
    slot = made;
    return handleOn(std::move(made));
}

// Each open gets a handle of its own, whose end gives the reader back to the registry.
std::shared_ptr<EntryReader> ReaderRegistry::handleOn(std::shared_ptr<SharedEntryReader> reader) {
    SharedEntryReader *raw = reader.get();
    return std::shared_ptr<EntryReader>(
        raw, [this, held = std::move(reader)](EntryReader *) mutable { released(std::move(held)); });
}

void ReaderRegistry::released(std::shared_ptr<SharedEntryReader> reader) {
    std::shared_ptr<SharedEntryReader> dropped;  // ends outside the lock
    {
        std::lock_guard lock(mutex_);
        if (reader->cancelled()) {
            dropped = std::move(reader);
        } else {
            std::erase(released_, reader);
            released_.push_front(std::move(reader));
            if (released_.size() > kKeptReleased) {
                dropped = std::move(released_.back());
                released_.pop_back();
            }
        }
    }
}

void ReaderRegistry::markCorrupt(const xar_file_entry *entry) {
    std::lock_guard lock(mutex_);
    corrupt_.insert(entry);
}

void ReaderRegistry::stop() {
    std::vector<std::shared_ptr<SharedEntryReader>> readers;  // cancelled, and let go, outside the lock
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (const auto &[entry, live] : live_)
            if (std::shared_ptr<SharedEntryReader> reader = live.lock()) readers.push_back(std::move(reader));
        readers.insert(readers.end(), released_.begin(), released_.end());
    }
    for (const std::shared_ptr<SharedEntryReader> &reader : readers) reader->cancel();
}

void ReaderRegistry::clear() {
    std::deque<std::shared_ptr<SharedEntryReader>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(released_);
    }
}

}  // namespace xar
