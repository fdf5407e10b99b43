#include "access/restart_points.h"

#include <algorithm>
#include <new>
#include <utility>

namespace xar {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Checkpoints every MiB of output, or fewer for entries so large that more would take
// over kMaxCheckpoints of them (each is about 54 KiB: the decoder's tables and 32 KiB of
// history).
constexpr uint64_t kMaxCheckpoints = 600;
// A bzip2 block point is a few dozen bytes: all of them up to this many.
constexpr uint64_t kMaxBzip2Points = 16384;
// What the decoders of one entry may hold between them (one is always allowed).
constexpr uint64_t kDecoderMemory = 128 * kMiB;

// What points keeps at the greatest offset at or below offset, if anything.
template <typename Points>
std::optional<typename Points::mapped_type> atOrBelow(std::mutex &mutex, const Points &points, uint64_t offset) {
    std::lock_guard lock(mutex);
    auto above = points.upper_bound(offset);
    if (above == points.begin()) return std::nullopt;
    return std::prev(above)->second;
}

// The old decoder when it is of this kind, or a new one made of args.
template <typename Kind, typename... Args>
std::unique_ptr<Kind> reusedOr(std::unique_ptr<EntryDecoder> &old, Args &&...args) {
    std::unique_ptr<Kind> decoder(dynamic_cast<Kind *>(old.get()));
    if (decoder) (void)old.release();
    else decoder = std::make_unique<Kind>(std::forward<Args>(args)...);
    return decoder;
}

// How many decoders of one entry fit in kDecoderMemory, each holding this much (0: not
// known yet).
size_t decodersOf(const std::atomic<uint64_t> &each) {
    const uint64_t bytes = each.load(std::memory_order_relaxed);
    return bytes == 0 ? 4 : static_cast<size_t>(std::clamp<uint64_t>(kDecoderMemory / bytes, 1, 4));
}

}  // namespace

std::unique_ptr<RestartPoints> RestartPoints::forData(const Archive &archive, const DataElement &data,
                                                      bool decodedChecked) {
    if (data.style == "application/x-gzip" || data.style == "application/zlib")
        return std::make_unique<InflateCheckpoints>(archive, data);
    if (data.style == "application/x-xz")
        if (std::vector<XzBlock> blocks = readXzBlocks(archive, data.offset, data.length, data.size); blocks.size() > 1)
            return std::make_unique<XzBlocks>(archive, data, std::move(blocks));
    if (data.style == "application/x-bzip2") return std::make_unique<Bzip2Blocks>(archive, data);
    return std::make_unique<StartOnly>(archive, data, !decodedChecked);
}

// Dividing by 600 and adding one keeps stretch numbers below 600: 6 GiB gives a spacing of
// 10,737,419 bytes, while 100 MiB gets the 1 MiB floor.
InflateCheckpoints::InflateCheckpoints(const Archive &archive, const DataElement &data, ReaderBudget &budget)
    : archive_(archive), budget_(budget), heapOffset_(data.offset), length_(data.length),
      spacing_(std::max(kMiB, data.size / kMaxCheckpoints + 1)) {
    budget_.join(static_cast<CheckpointHolder &>(*this));
}

// Leaving first gives back the charge and ends dropCheckpoints() calls while points_ still exists.
InflateCheckpoints::~InflateCheckpoints() { budget_.leave(static_cast<CheckpointHolder &>(*this)); }

void InflateCheckpoints::dropCheckpoints(bool standing) {
    std::map<uint64_t, std::shared_ptr<const InflateCheckpoint>> dropped;  // freed outside the lock
    std::lock_guard lock(mutex_);
    dropped.swap(points_);
    // When the standing point must go too, nothing is kept; otherwise its node moves back into
    // points_, matching the standing bytes the budget still charges.
    if (standing || !standing_) {
        standing_.reset();
    } else if (auto kept = dropped.find(*standing_); kept != dropped.end()) {
        points_.insert(dropped.extract(kept));
    }
}

std::shared_ptr<const InflateCheckpoint> InflateCheckpoints::nearest(uint64_t offset) const {
    return atOrBelow(mutex_, points_, offset).value_or(nullptr);
}

uint64_t InflateCheckpoints::below(uint64_t offset) const {
    const auto point = nearest(offset);
    return point ? point->produced : 0;
}

size_t InflateCheckpoints::count() const {
    std::lock_guard lock(mutex_);
    return points_.size();
}

std::unique_ptr<EntryDecoder> InflateCheckpoints::startAt(uint64_t offset, std::unique_ptr<EntryDecoder> old) {
    lastUse.store(budget_.tick(), std::memory_order_relaxed);
    std::unique_ptr<InflateDecoder> decoder = reusedOr<InflateDecoder>(old, archive_, heapOffset_, length_);
    const auto point = nearest(offset);
    decoder->resume(point.get());
    return decoder;
}

// One checkpoint in each stretch of spacing_ bytes, the first one a decoder passes in it,
// as the budget allows.
void InflateCheckpoints::passed(EntryDecoder &decoder) {
    lastUse.store(budget_.tick(), std::memory_order_relaxed);
    const uint64_t at = decoder.produced();
    // At 2.5 MiB with 1 MiB spacing, stretch is 2, and one point from 2 MiB up to but not
    // including 3 MiB is enough. Stretch 0 is skipped, being close to the start anyway.
    const uint64_t stretch = at / spacing_;
    if (stretch == 0) return;
    save(decoder, false, [&] {
        const auto found = points_.lower_bound(stretch * spacing_);
        return found != points_.end() && found->first < (stretch + 1) * spacing_;
    });
}

// Where the decoder stands, beside the stretch's own: its reader goes on from there.
void InflateCheckpoints::keep(EntryDecoder &decoder) {
    const uint64_t at = decoder.produced();
    if (at == 0) return;
    save(decoder, true, [&] { return points_.count(at) > 0; });
}

void InflateCheckpoints::save(EntryDecoder &decoder, bool standing, const std::function<bool()> &has) {
    const uint64_t at = decoder.produced();
    {
        // Tested before the decoder's state is copied, and again on insertion, since another
        // decoder may have saved one meanwhile.
        std::lock_guard lock(mutex_);
        if (has()) return;
    }
    std::shared_ptr<const InflateCheckpoint> point;
    try {
        std::optional<InflateCheckpoint> saved = static_cast<InflateDecoder &>(decoder).save();
        if (!saved) return;
        point = std::make_shared<const InflateCheckpoint>(std::move(*saved));
    } catch (const std::bad_alloc &) {
        return;  // no memory for it now: a later pass saves it
    }
    const uint64_t bytes = point->state.bytes.size() + sizeof(InflateCheckpoint);
    // mutex_ must be free here: the budget takes its own lock and then this one, in insert as in
    // dropCheckpoints(). Holding it would deadlock.
    budget_.admitCheckpoint(*this, bytes, standing, [&] {
        std::lock_guard lock(mutex_);
        if (has() || !points_.emplace(at, std::move(point)).second) return false;
        if (standing) standing_ = at;
        return true;
    });
}

// Offset and old are ignored: the decoder begins at byte 0, and the caller must decode up to what
// it wants.
std::unique_ptr<EntryDecoder> StartOnly::startAt(uint64_t, std::unique_ptr<EntryDecoder>) {
    return std::make_unique<SequentialDecoder>(archive_, heapOffset_, length_, style_, ownCheck_);
}

void StartOnly::passed(EntryDecoder &decoder) {
    memoryUse_.store(std::max(memoryUse_.load(std::memory_order_relaxed), decoder.memoryUse()),
                     std::memory_order_relaxed);
}

// An xz decoder for a large dictionary holds tens of MiB: fewer of them.
size_t StartOnly::maxDecoders() const { return decodersOf(memoryUse_); }

XzBlocks::XzBlocks(const Archive &archive, const DataElement &data, std::vector<XzBlock> blocks)
    : archive_(archive), heapOffset_(data.offset), length_(data.length), blocks_(std::move(blocks)) {}

size_t XzBlocks::blockAt(uint64_t offset) const {
    // For blocks starting at 0, 100 and 200, offset 100 finds the one at 200 and steps back to
    // index 1.
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                                        [](uint64_t at, const XzBlock &block) { return at < block.decodedAt; });
    return after == blocks_.begin() ? 0 : static_cast<size_t>(after - blocks_.begin() - 1);
}

uint64_t XzBlocks::below(uint64_t offset) const { return blocks_[blockAt(offset)].decodedAt; }

std::unique_ptr<EntryDecoder> XzBlocks::startAt(uint64_t offset, std::unique_ptr<EntryDecoder> old) {
    std::unique_ptr<XzBlockDecoder> decoder = reusedOr<XzBlockDecoder>(old, archive_, heapOffset_, length_, blocks_);
    decoder->startBlock(blockAt(offset));
    return decoder;
}

void XzBlocks::passed(EntryDecoder &decoder) {
    memoryUse_.store(std::max(memoryUse_.load(std::memory_order_relaxed), decoder.memoryUse()),
                     std::memory_order_relaxed);
}

size_t XzBlocks::maxDecoders() const { return decodersOf(memoryUse_); }

Bzip2Blocks::Bzip2Blocks(const Archive &archive, const DataElement &data, ReaderBudget &budget)
    : archive_(archive), budget_(budget), heapOffset_(data.offset), length_(data.length),
      spacing_(std::max<uint64_t>(1, data.size / kMaxBzip2Points + 1)) {}

Bzip2Blocks::Counters &Bzip2Blocks::counters() {
    static Counters counters;
    return counters;
}

std::optional<Bzip2Point> Bzip2Blocks::nearest(uint64_t offset) const { return atOrBelow(mutex_, points_, offset); }

uint64_t Bzip2Blocks::below(uint64_t offset) const {
    const auto point = nearest(offset);
    return point ? point->decodedAt : 0;
}

size_t Bzip2Blocks::count() const {
    std::lock_guard lock(mutex_);
    return points_.size();
}

std::unique_ptr<EntryDecoder> Bzip2Blocks::startAt(uint64_t offset, std::unique_ptr<EntryDecoder> old) {
    std::unique_ptr<Bzip2BlockDecoder> decoder =
        reusedOr<Bzip2BlockDecoder>(old, archive_, heapOffset_, length_, &budget_.blockDecoders());
    const auto point = nearest(offset);
    ++(point ? counters().atBlock : counters().atStart);
    decoder->startAt(point ? &*point : nullptr);
    return decoder;
}

// The block the decoder served last passed its CRC: kept, unless its stretch has one.
void Bzip2Blocks::passed(EntryDecoder &decoder) {
    memoryUse_.store(std::max(memoryUse_.load(std::memory_order_relaxed), decoder.memoryUse()),
                     std::memory_order_relaxed);
    const std::optional<Bzip2Point> &block = static_cast<Bzip2BlockDecoder &>(decoder).lastBlock();
    if (!block) return;
    const uint64_t stretch = block->decodedAt / spacing_;
    std::lock_guard lock(mutex_);
    const auto found = points_.lower_bound(stretch * spacing_);
    if (found != points_.end() && found->first < (stretch + 1) * spacing_) return;
    try {
        points_.emplace(block->decodedAt, *block);
    } catch (const std::bad_alloc &) {
        // kept by a later pass
    }
}

// A block of long runs decodes into tens of MiB: fewer decoders then.
size_t Bzip2Blocks::maxDecoders() const { return decodersOf(memoryUse_); }

}  // namespace xar
