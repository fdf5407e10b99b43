#include "store_fill.h"

#include <algorithm>
#include <system_error>

#include "chunk_codecs.h"
#include "codec/mapped_buffer.h"

namespace payload {

StoreFill::StoreFill(const xar::ByteSource &source, const ChunkTable &table, ChunkStore &store,
                     StreamBudget &budget, uint64_t perWorker)
    : source_(source), table_(table), store_(store), budget_(budget), perWorker_(std::max<uint64_t>(perWorker, 1)),
      states_(table.chunks.size(), State::Waiting) {}

StoreFill::~StoreFill() {
    stop();
    for (std::thread &t : threads_) t.join();
}

void StoreFill::stop() {
    stop_ = true;
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void StoreFill::start() {
    std::lock_guard lock(mutex_);
    whole_ = true;
    startLocked();
    changed_.notify_all();
}

bool StoreFill::ahead(size_t index) {
    std::lock_guard lock(mutex_);
    startLocked();
    if (stop_ || ended_) return false;
    if (index + window_ > reach_) {
        reach_ = index + window_;
        changed_.notify_all();
    }
    return true;
}

void StoreFill::startLocked() {
    if (started_ || stop_) return;
    started_ = true;
    try {
        // Out of the memory the indexing passes share: as many workers as there are cores
        // and that fits, at least one.
        const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
        const uint64_t wanted = std::min<uint64_t>(cores, table_.chunks.size());
        lease_.emplace(budget_.leasePass(std::min(budget_.limits().passBytes, wanted * perWorker_), perWorker_));
        const uint64_t workers = std::clamp<uint64_t>(lease_->bytes() / perWorker_, 1, wanted);
        // Ahead of a reader, two chunks a worker: each has its next while the reader reads.
        window_ = static_cast<size_t>(2 * workers);
        for (uint64_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { work(); });
            ++workersLeft_;
        }
    } catch (const std::system_error &) {
        // Fewer workers, or none: readers decode what is left.
    } catch (const std::bad_alloc &) {
    }
    if (workersLeft_ == 0) ended_ = true;
}

std::optional<size_t> StoreFill::nextLocked() {
    while (!wanted_.empty()) {
        const size_t index = wanted_.front();
        wanted_.pop_front();
        if (states_[index] == State::Waiting) {
            states_[index] = State::Busy;
            cursor_ = index + 1;
            return index;
        }
    }
    // Whether chunk i is the next to decode; marks it busy, or done when the store has it.
    auto take = [&](size_t i) {
        if (states_[i] != State::Waiting) return false;
        if (store_.holds(i)) {
            states_[i] = State::Done;
            return false;
        }
        states_[i] = State::Busy;
        return true;
    };
    if (!whole_) {
        // Ahead of a reader: forward, up to the reach.
        for (; cursor_ < std::min(states_.size(), reach_ + 1); ++cursor_)
            if (take(cursor_)) return cursor_++;
        return std::nullopt;
    }
    // Every chunk, nearest the last one asked for first, after it then before it: reads
    // that jump about a folder find its chunks decoded before the rest of the stream's.
    const size_t at = std::min(cursor_, states_.size());
    for (size_t d = 0; d < states_.size(); ++d) {
        if (at + d < states_.size() && take(at + d)) return at + d;
        if (d > 0 && d <= at && take(at - d)) return at - d;
        if (at + d >= states_.size() && d > at) break;
    }
    return std::nullopt;
}

void StoreFill::work() {
    xar::MappedBuffer buffer;
    for (;;) {
        size_t index;
        {
            std::unique_lock lock(mutex_);
            std::optional<size_t> next;
            // Within a reach, the workers wait for the reader to move it on.
            while (!stop_ && !(next = nextLocked()) && !whole_) changed_.wait(lock);
            if (!next) {
                if (--workersLeft_ == 0) ended_ = true;
                changed_.notify_all();
                return;
            }
            index = *next;
        }
        const Chunk &chunk = table_.chunks[index];
        bool decodedOk = false, stored = false;
        try {
            if (buffer.empty()) buffer = xar::MappedBuffer(table_.chunkLimit);
            const std::span<uint8_t> out(buffer.data(), static_cast<size_t>(chunk.decodedSize));
            std::string why;  // a reader decoding it again says why
            decodedOk = decodeChunk(source_, table_, index, out, stop_, why);
            // The fill never pushes out what it stored before: past the store's room it ends.
            stored = decodedOk && store_.put(index, chunk.decodedOffset, out, ChunkStore::Room::Keep);
            if (stored) ++decoded_;
        } catch (const std::bad_alloc &) {
        }
        std::lock_guard lock(mutex_);
        states_[index] = stored ? State::Done : State::Failed;
        if (decodedOk && !stored) stop_ = true;  // the store is full: the rest is the readers'
        changed_.notify_all();
    }
}

bool StoreFill::await(size_t index, const std::atomic<bool> &cancel) {
    std::unique_lock lock(mutex_);
    if (index >= states_.size()) return false;
    if (states_[index] == State::Waiting) {
        try {
            wanted_.push_back(index);
        } catch (const std::bad_alloc &) {
            return false;
        }
        changed_.notify_all();  // workers waiting for the reach to move
    }
    for (;;) {
        if (states_[index] == State::Done) return true;
        if (states_[index] == State::Failed || ended_ || stop_ || cancel.load(std::memory_order_relaxed))
            return false;
        if (states_[index] == State::Waiting && !started_) return false;
        changed_.wait(lock);
    }
}

}  // namespace payload
