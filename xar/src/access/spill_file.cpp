#include "access/spill_file.h"

#include <algorithm>
#include <new>
#include <utility>

namespace xar {

namespace {

// Ranges one file keeps apart, at most: past it, only bytes that extend one are written.
constexpr size_t kMaxRanges = 4096;

}  // namespace

SpillFile::Counters &SpillFile::counters() {
    static Counters counters;
    return counters;
}

SpillFile::~SpillFile() {
    std::unique_lock lock(fileMutex_);
    close();
}

void SpillFile::close() {
    if (!file_) return;
    file_.reset();
    std::lock_guard ranges(rangesMutex_);
    ranges_.clear();
    counters().open.fetch_sub(1);
}

void SpillFile::make() {
    // Asked at every far restart, under the cursors' lock: no wait for an append once tried.
    if (tried_.load(std::memory_order_acquire)) return;
    std::scoped_lock lock(appendMutex_, fileMutex_);
    if (tried_) return;
    tried_ = true;
    auto file = std::make_unique<ScratchFile>(size_);
    if (!file->valid()) return;
    file_ = std::move(file);
    appending_ = true;
    counters().made.fetch_add(1);
    counters().open.fetch_add(1);
}

uint64_t SpillFile::keptFrom(uint64_t offset) const {
    std::lock_guard lock(rangesMutex_);
    const auto after = ranges_.upper_bound(offset);
    if (after == ranges_.begin()) return offset;
    return std::max(offset, std::prev(after)->second);
}

bool SpillFile::append(uint64_t offset, std::span<const uint8_t> bytes) {
    const uint64_t end = offset + bytes.size();
    if (keptFrom(offset) >= end) return true;
    if (!appending_.load(std::memory_order_acquire)) return false;
    std::lock_guard appending(appendMutex_);
    std::shared_lock file(fileMutex_);
    if (!file_) return false;
    // Each stretch of [offset, end) that the file does not hold, in order.
    for (uint64_t at = keptFrom(offset); at < end && appending_; at = keptFrom(at)) {
        uint64_t gapEnd = end;
        {
            std::lock_guard lock(rangesMutex_);
            if (const auto next = ranges_.upper_bound(at); next != ranges_.end()) gapEnd = std::min(end, next->first);
        }
        if (!write(at, gapEnd, bytes.data() + (at - offset))) break;
    }
    return keptFrom(offset) >= end;
}

// Under appendMutex_ and the shared fileMutex_.
bool SpillFile::write(uint64_t from, uint64_t to, const uint8_t *bytes) {
    {
        std::lock_guard lock(rangesMutex_);
        const auto next = ranges_.upper_bound(from);
        const bool extends = (next != ranges_.end() && next->first == to) ||
                             (next != ranges_.begin() && std::prev(next)->second == from);
        if (!extends && ranges_.size() >= kMaxRanges) return false;  // not kept; the rest may be
    }
    // Up to the file's limit; then, or at a failed write, full: what is kept still serves.
    const uint64_t room = file_->limit() - std::min(file_->limit(), file_->held());
    const uint64_t upTo = std::min(to, from + room);
    const uint64_t at = upTo > from && file_->write(from, {bytes, static_cast<size_t>(upTo - from)}) ==
                                           ScratchFile::Write::Done
                            ? upTo
                            : from;
    if (at < to) appending_ = false;
    if (at > from) {
        try {
            std::lock_guard lock(rangesMutex_);
            uint64_t start = from, stop = at;
            auto next = ranges_.upper_bound(from);
            if (next != ranges_.begin() && std::prev(next)->second >= from) {
                start = std::prev(next)->first;
                stop = std::max(stop, std::prev(next)->second);
                ranges_.erase(std::prev(next));
            }
            for (; next != ranges_.end() && next->first <= stop; next = ranges_.erase(next))
                stop = std::max(stop, next->second);
            ranges_.emplace(start, stop);
        } catch (const std::bad_alloc &) {
            appending_ = false;  // written but not recorded: never served
        }
    }
    return at == to;
}

bool SpillFile::read(uint64_t offset, std::span<uint8_t> out) {
    const uint64_t end = offset + out.size();
    if (out.empty() || keptFrom(offset) < end) return false;
    std::shared_lock file(fileMutex_);
    if (!file_ || keptFrom(offset) < end) return false;
    if (!file_->read(offset, out)) return false;  // the caller decodes instead
    counters().reads.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void SpillFile::discard() {
    std::scoped_lock lock(appendMutex_, fileMutex_);
    tried_ = true;
    appending_ = false;
    close();
}

}  // namespace xar
