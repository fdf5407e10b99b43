/*
 * Decodes bzip2 blocks on helper threads before the decoder reaches them. The decoder pushes
 * blocks in stream order and takes them back in that order; helpers pick the first one still
 * queued, decode a private copy of its bits and leave the bytes in the block. One mutex guards the
 * queue, the block states and the helper list, and is released while a block is decoded. A block
 * no helper has started is decoded by the taker itself, so progress never depends on getting a
 * helper.
 */
#include "codec/bzip2_ahead.h"

#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

namespace xar {

namespace {

// A helper with nothing to do for this long ends, giving its place back.
constexpr auto kIdleEnd = std::chrono::milliseconds(500);
// A helper decodes blocks of up to this much (text makes about 1 MB at level 9); a larger
// one, of long runs, is left to the decoder itself, so that helpers never hold tens of MiB.
constexpr uint64_t kHelperBlockMax = 4 * 1024 * 1024;

}  // namespace

Bzip2Ahead::Bzip2Ahead(DecodeHelpers &helpers, unsigned maxHelpers) : helpers_(helpers), maxHelpers_(maxHelpers) {}

Bzip2Ahead::~Bzip2Ahead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    // Joined with the mutex released, because a helper needs it to see stopping_ and leave. One in
    // the middle of a block finishes it first.
    for (Helper &helper : threads_) helper.thread.join();
}

size_t Bzip2Ahead::queued() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

uint64_t Bzip2Ahead::memoryUse() const {
    std::lock_guard lock(mutex_);
    uint64_t sum = 0;
    for (const auto &block : blocks_) sum += block->bits.capacity() + block->out.size();
    return sum;
}

// from and to are bit positions, and bytes must begin at the byte that holds bit from. False means
// that nothing was queued.
bool Bzip2Ahead::push(uint64_t from, uint64_t to, uint8_t level, std::span<const uint8_t> bytes) {
    std::shared_ptr<Block> block;
    try {
        block = std::make_shared<Block>();
        // Rounds outward to whole bytes: bits 13 to 30 take (30 + 7) / 8 - 13 / 8 = 3 bytes. The
        // copy lets the caller reuse its input.
        block->bits.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>((to + 7) / 8 - from / 8));
    } catch (const std::bad_alloc &) {
        return false;
    }
    block->from = from;
    block->to = to;
    block->level = level;
    std::lock_guard lock(mutex_);
    try {
        blocks_.push_back(block);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // One more helper, if none is waiting and the budget has a place.
    std::erase_if(threads_, [](Helper &helper) {
        if (!helper.ended) return false;
        // Joining under the mutex cannot deadlock: ended is set under it as well, so a helper seen
        // as ended has already let go of it.
        helper.thread.join();
        return true;
    });
    // take() comes last so that a place is claimed only when a thread will be tried; it is given
    // back by work() or by the handler below.
    if (idle_ == 0 && threads_.size() < maxHelpers_ && helpers_.take()) {
        try {
            Helper &helper = threads_.emplace_back();
            // The thread keeps a reference to its element, so threads_ must not move elements when
            // others come or go.
            helper.thread = std::thread([this, &helper] { work(helper); });
        } catch (const std::exception &) {
            // If adding the element failed, the last one is an older, joinable helper and must
            // stay.
            if (!threads_.empty() && !threads_.back().thread.joinable()) threads_.pop_back();
            helpers_.give();
        }
    }
    changed_.notify_one();
    return true;
}

void Bzip2Ahead::clear() {
    std::lock_guard lock(mutex_);
    // A helper still running a dropped block holds its own reference; the result goes when it lets
    // go.
    blocks_.clear();
    served_.reset();
}

std::optional<std::span<const uint8_t>> Bzip2Ahead::decode(Block &block, Bzip2BlockCodec &codec) {
    // Positions are made relative to the copied bytes: from 13 and to 30 give base 8, hence bits 5
    // to 22.
    const uint64_t base = block.from / 8 * 8;
    return codec.decode(block.bits, block.from - base, block.to - base, block.level, kHelperBlockMax);
}

// No result means that the front block does not start at from, and the queue is left alone. A
// result without bytes means that the block was not decoded here. Bytes from a helper last until
// the next take() or clear().
std::optional<Bzip2Ahead::Taken> Bzip2Ahead::take(uint64_t from, Bzip2BlockCodec &codec) {
    std::unique_lock lock(mutex_);
    served_.reset();
    if (blocks_.empty() || blocks_.front()->from != from) return std::nullopt;
    std::shared_ptr<Block> block = std::move(blocks_.front());
    blocks_.pop_front();
    if (block->state == Block::State::Queued) {
        // No helper came to it: decoded here, into the decoder's own codec.
        block->state = Block::State::Running;
        lock.unlock();
        return Taken{block->to, decode(*block, codec)};
    }
    // Helpers check stopping_ only between blocks, and mark failed ones Done too, so this wait
    // ends.
    changed_.wait(lock, [&] { return block->state == Block::State::Done; });
    served_ = block;
    if (!block->size) return Taken{block->to, std::nullopt};
    return Taken{block->to, std::span<const uint8_t>(block->out.data(), *block->size)};
}

void Bzip2Ahead::work(Helper &self) {
    Bzip2BlockCodec codec;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::shared_ptr<Block> block;
        for (const auto &queued : blocks_)
            if (queued->state == Block::State::Queued) {
                block = queued;
                break;
            }
        if (!block) {
            ++idle_;
            const bool woken = changed_.wait_for(lock, kIdleEnd) == std::cv_status::no_timeout;
            --idle_;
            // Only a full idle wait ends the helper; any wake-up leads to another look at the
            // queue.
            if (!woken && !stopping_) break;
            continue;
        }
        block->state = Block::State::Running;
        lock.unlock();
        const std::optional<std::span<const uint8_t>> bytes = decode(*block, codec);
        std::optional<size_t> size;
        MappedBuffer out;
        if (bytes) {
            try {
                // Copied out because the codec is used again for the next block.
                out = MappedBuffer(bytes->size());
                if (!bytes->empty()) std::memcpy(out.data(), bytes->data(), bytes->size());
                size = bytes->size();
            } catch (const std::bad_alloc &) {
                // taken as failed: the decoder decodes it again itself
            }
        }
        lock.lock();
        // Bytes, size and state change under one lock, so whoever sees Done sees the result too.
        block->out = std::move(out);
        block->size = size;
        block->state = Block::State::Done;
        changed_.notify_all();
    }
    self.ended = true;
    helpers_.give();
}

}  // namespace xar
