/*
 * Spreads a stream's decoded chunks over scratch files and reads them back by chunk index. A put
 * reserves a slot under the mutex, writes with the mutex released, then marks the slot written.
 * Only a trusted slot can be read or give way, and such a slot is in recency_ as well as slots_.
 * Writer moves the writing to threads of its own and drops a chunk rather than make its caller
 * wait for the disk. A failed write ends the storing, but chunks already stored stay readable.
 */
#include "chunk_store.h"

#include <system_error>

#include "buffer_pool.h"

namespace payload {

namespace {

std::atomic<size_t> openStores{0};

bool countOpen() {
    // With a plain check and then an add, two threads could both see 31 and bring the count to 33.
    // Here a failed exchange reloads now and the limit is checked again.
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

xar::ScratchFile *ChunkStore::fileFor(size_t index) {
    // Tried once in the store's life: later calls return whatever files_ holds. If a file cannot
    // be made, those before it stay, and an index falling on an empty place gets nullptr, at which
    // put() ends the storing.
    if (!tried_) {
        tried_ = true;
        if (!countOpen()) return nullptr;
        counted_ = true;
        // As large as the process's cap: a file's own bound is its share of the room on its
        // file system, and chunks lie at their decoded offsets, within the stream.
        for (std::unique_ptr<xar::ScratchFile> &file : files_) {
            auto made = std::make_unique<xar::ScratchFile>(xar::ScratchFile::kProcessCap, kFiles);
            if (!made->valid()) break;
            file = std::move(made);
        }
    }
    return files_[index % kFiles].get();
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
        // Pins the slot while the file is read without the lock: giveWayLocked() passes over it,
        // so at() below still finds it.
        ++slot.readers;
        recency_.splice(recency_.end(), recency_, slot.place);
        at = slot.offset + from;
    }
    const bool read = files_[index % kFiles]->read(at, out);  // set for good once a chunk is in
    std::lock_guard lock(mutex_);
    --slots_.at(index).readers;
    return read;
}

bool ChunkStore::giveWayLocked(size_t index) {
    for (auto it = recency_.begin(); it != recency_.end(); ++it) {
        // Looks only in the file index is written to: for 3, with eight files, chunks 11 and 19
        // but not 4.
        if (*it == index || *it % kFiles != index % kFiles) continue;
        const auto found = slots_.find(*it);
        if (found->second.readers != 0) continue;
        // Under the lock: a put of the same chunk must not write before the hole is made.
        files_[index % kFiles]->release(found->second.offset, found->second.size);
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
        // Stored already, or being stored by another put that will trust it: a fill that
        // lost the race to a reader's writer must not take it for a full store.
        if (const auto found = slots_.find(index); found != slots_.end())
            return found->second.trusted || (!found->second.written && found->second.vouched);
        xar::ScratchFile *const file = fileFor(index);
        if (!file) {
            storing_ = false;
            return false;
        }
        // The slot goes in before the write, so that a second put of this chunk does not write
        // too. Not yet in recency_, it cannot be dropped while the lock is released.
        Slot fresh;
        fresh.offset = offset;
        fresh.size = bytes.size();
        fresh.vouched = trusted;
        slots_.emplace(index, fresh);
        for (;;) {
            lock.unlock();
            const xar::ScratchFile::Write wrote = file->write(offset, bytes);
            lock.lock();
            if (wrote == xar::ScratchFile::Write::Done) break;
            if (wrote == xar::ScratchFile::Write::Failed) storing_ = false;
            // Any other outcome is taken as want of room: with Room::Make, one old chunk goes each
            // turn and the whole write is tried again. Storing stays on, so a later chunk may
            // still fit.
            if (wrote == xar::ScratchFile::Write::Failed || room == Room::Keep || !giveWayLocked(index)) {
                slots_.erase(index);
                return false;
            }
        }
        Slot &slot = slots_.at(index);
        if (trusted) slot.place = recency_.insert(recency_.end(), index);  // first: it may throw
        slot.written = true;
        slot.trusted = trusted;
        return true;
    } catch (const std::bad_alloc &) {
        // Unwinding has released the first lock. A slot left unwritten here would turn away every
        // later put of this chunk.
        std::lock_guard lock(mutex_);
        if (const auto found = slots_.find(index); found != slots_.end() && !found->second.written) slots_.erase(found);
        return false;
    }
}

void ChunkStore::trustPassed() {
    std::lock_guard lock(mutex_);
    for (auto &[index, slot] : slots_) {
        // A chunk still being written is passed over, and its put then leaves it untrusted: the
        // pass's writes must have ended before this call.
        if (!slot.written || slot.trusted) continue;
        slot.trusted = true;
        slot.place = recency_.insert(recency_.end(), index);
    }
}

uint64_t ChunkStore::heldBytes() const {
    std::lock_guard lock(mutex_);
    uint64_t held = 0;
    for (const std::unique_ptr<xar::ScratchFile> &file : files_) held += file ? file->held() : 0;
    return held;
}

size_t ChunkStore::chunksHeld() const {
    std::lock_guard lock(mutex_);
    return recency_.size();
}

ChunkStore::Writer::Writer(ChunkStore &store, BufferPool *pool, bool trusted)
    : store_(store), pool_(pool), trusted_(trusted) {}

ChunkStore::Writer::~Writer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that a thread about to wait cannot miss it. run() returns only
        // once the queue is empty, so queued chunks are still written.
        ending_ = true;
    }
    changed_.notify_all();
    for (std::thread &thread : threads_) thread.join();
}

void ChunkStore::Writer::keep(size_t index, uint64_t offset, size_t size, xar::MappedBuffer buffer) {
    queue({index, offset, size, std::move(buffer), nullptr});
}

void ChunkStore::Writer::keep(size_t index, uint64_t offset, std::shared_ptr<const xar::MappedBuffer> bytes) {
    // A null pointer becomes a job of no bytes, which put() turns down.
    const size_t size = bytes ? bytes->size() : 0;
    queue({index, offset, size, xar::MappedBuffer(), std::move(bytes)});
}

void ChunkStore::Writer::queue(Job job) {
    {
        std::unique_lock lock(mutex_);
        try {
            if (threads_.size() < kThreads && store_.storing()) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error &) {
            // Fewer threads: fewer chunks kept.
        }
        // Taken only by a thread free to write it at once: the most held is one a thread.
        auto room = [&] { return queue_.size() + writing_ < threads_.size(); };
        // With three threads, two writing and one chunk queued, 1 + 2 < 3 is false and the next
        // chunk is dropped.
        if (store_.storing() && room()) {
            try {
                queue_.push_back(std::move(job));
                changed_.notify_all();
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    done(job);  // not kept: a read decodes it
}

void ChunkStore::Writer::done(Job &job) {
    if (pool_ && !job.owned.empty()) pool_->give(std::move(job.owned));
    job.shared.reset();
}

void ChunkStore::Writer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++writing_;
        lock.unlock();
        const uint8_t *bytes = job.shared ? job.shared->data() : job.owned.data();
        store_.put(job.index, job.offset, {bytes, job.size}, job.shared ? Room::Make : Room::Keep, trusted_);
        done(job);
        lock.lock();
        --writing_;
        changed_.notify_all();
    }
}

}  // namespace payload
