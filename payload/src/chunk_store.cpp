#include "chunk_store.h"

#include <system_error>

#include "buffer_pool.h"

namespace payload {

namespace {

std::atomic<size_t> openStores{0};

bool countOpen() {
    size_t now = openStores.load(std::memory_order_relaxed);
    do {
        if (now >= ChunkStore::kMostOpen) return false;
    } while (!openStores.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

}  // namespace

ChunkStore::ChunkStore(uint64_t sizeHint) : wanted_(sizeHint >= kSmallestStream), storing_(wanted_) {}

ChunkStore::~ChunkStore() {
    if (counted_) openStores.fetch_sub(1, std::memory_order_relaxed);
}

size_t ChunkStore::storesOpen() { return openStores.load(std::memory_order_relaxed); }

bool ChunkStore::file() {
    if (tried_) return file_ != nullptr;
    tried_ = true;
    if (!countOpen()) return false;
    counted_ = true;
    // As large as the process's cap: the file's own bound is the room on its file system,
    // and chunks lie at their decoded offsets, within the stream.
    auto file = std::make_unique<xar::ScratchFile>(xar::ScratchFile::kProcessCap);
    if (!file->valid()) return false;
    file_ = std::move(file);
    return true;
}

bool ChunkStore::holds(size_t index) const {
    std::lock_guard lock(mutex_);
    const auto found = slots_.find(index);
    return found != slots_.end() && found->second.trusted;
}

bool ChunkStore::read(size_t index, uint64_t from, std::span<uint8_t> out) {
    uint64_t at;
    {
        std::lock_guard lock(mutex_);
        const auto found = slots_.find(index);
        if (found == slots_.end() || !found->second.trusted || from + out.size() > found->second.size) return false;
        Slot &slot = found->second;
        ++slot.readers;
        recency_.splice(recency_.end(), recency_, slot.place);
        at = slot.offset + from;
    }
    const bool read = file_->read(at, out);  // file_ is set for good once a chunk is in
    std::lock_guard lock(mutex_);
    --slots_.at(index).readers;
    return read;
}

bool ChunkStore::giveWayLocked(size_t sparing) {
    for (auto it = recency_.begin(); it != recency_.end(); ++it) {
        if (*it == sparing) continue;
        const auto found = slots_.find(*it);
        if (found->second.readers != 0) continue;
        // Under the lock: a put of the same chunk must not write before the hole is made.
        file_->release(found->second.offset, found->second.size);
        recency_.erase(it);
        slots_.erase(found);
        return true;
    }
    return false;
}

bool ChunkStore::put(size_t index, uint64_t offset, std::span<const uint8_t> bytes, Room room) {
    return put(index, offset, bytes, room, true);
}

bool ChunkStore::put(size_t index, uint64_t offset, std::span<const uint8_t> bytes, Room room, bool trusted) {
    if (!storing() || bytes.empty()) return false;
    try {
        std::unique_lock lock(mutex_);
        if (const auto found = slots_.find(index); found != slots_.end())
            return found->second.trusted;  // stored already, or being stored by another
        if (!file()) {
            storing_ = false;
            return false;
        }
        Slot fresh;
        fresh.offset = offset;
        fresh.size = bytes.size();
        slots_.emplace(index, fresh);
        for (;;) {
            lock.unlock();
            const xar::ScratchFile::Write wrote = file_->write(offset, bytes);
            lock.lock();
            if (wrote == xar::ScratchFile::Write::Done) break;
            if (wrote == xar::ScratchFile::Write::Failed) storing_ = false;
            if (wrote == xar::ScratchFile::Write::Failed || room == Room::Keep || !giveWayLocked(index)) {
                slots_.erase(index);
                return false;
            }
        }
        Slot &slot = slots_.at(index);
        slot.written = true;
        slot.trusted = trusted;
        if (trusted) slot.place = recency_.insert(recency_.end(), index);
        return trusted;
    } catch (const std::bad_alloc &) {
        std::lock_guard lock(mutex_);
        if (const auto found = slots_.find(index); found != slots_.end() && !found->second.written) slots_.erase(found);
        return false;
    }
}

void ChunkStore::trustPassed() {
    std::lock_guard lock(mutex_);
    for (auto &[index, slot] : slots_) {
        if (!slot.written || slot.trusted) continue;
        slot.trusted = true;
        slot.place = recency_.insert(recency_.end(), index);
    }
}

uint64_t ChunkStore::heldBytes() const {
    std::lock_guard lock(mutex_);
    return file_ ? file_->held() : 0;
}

size_t ChunkStore::chunksHeld() const {
    std::lock_guard lock(mutex_);
    return recency_.size();
}

ChunkStore::Writer::Writer(ChunkStore &store, BufferPool &pool, bool trusted, bool block)
    : store_(store), pool_(pool), trusted_(trusted), block_(block) {
    if (!store_.storing()) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // No thread: nothing is kept.
    }
}

ChunkStore::Writer::~Writer() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ChunkStore::Writer::keep(size_t index, uint64_t offset, size_t size, xar::MappedBuffer buffer) {
    {
        std::unique_lock lock(mutex_);
        if (block_) changed_.wait(lock, [&] { return queue_.size() < kQueued || !store_.storing(); });
        if (thread_.joinable() && store_.storing() && queue_.size() < kQueued) {
            try {
                queue_.push_back({index, offset, size, std::move(buffer)});
                changed_.notify_all();
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    pool_.give(std::move(buffer));  // not kept: a read decodes it
}

void ChunkStore::Writer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        store_.put(job.index, job.offset, {job.buffer.data(), job.size}, Room::Keep, trusted_);
        pool_.give(std::move(job.buffer));
        lock.lock();
        changed_.notify_all();
    }
}

}  // namespace payload
