#include "decoded_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "chunk_cache.h"
#include "chunk_codecs.h"
#include "chunk_store.h"
#include "chunk_table.h"
#include "indexing_pass.h"
#include "store_fill.h"
#include "stream_budget.h"

namespace payload {

namespace {

constexpr uint64_t kCacheBytes = 96u << 20;
// A read that starts at most this far past where an earlier one ended goes forward (a
// file after the one before it, across the cpio header between them).
constexpr uint64_t kForwardGap = 256u << 10;
// Chunks are decoded ahead only for a run of reads forward this long: a walk in another
// order than the stream's (tar --sort=name) also steps forward a little now and then, and
// decoding ahead for it would fill the cache with chunks it never reads, pushing out the
// ones it comes back to.
constexpr uint64_t kSequentialRun = 4u << 20;
// Reads that start no run forward and find their chunk not stored, before a pbzx stream's
// store is filled on every core: a walk in order jumps now and then (past a hard link, a
// file the kernel had already), a walk in another order or picked files at every read.
constexpr unsigned kJumpsBeforeFill = 2;

// What a chunk's decode holds beside the chunk: for a gzip span its encoded bytes, read
// whole first (the average chunk's); for xz a piece of them and the decoder the first
// compressed chunk's header asks for (one writer's chunks share a preset).
uint64_t decoderBytes(const xar::ByteSource &source, const ChunkTable &table) {
    if (table.wrapping == Wrapping::Raw || table.chunks.empty()) return 0;
    if (table.wrapping != Wrapping::Pbzx) return table.sourceSize / table.chunks.size();
    const uint64_t encoded = kXzPiece;
    for (const Chunk &chunk : table.chunks) {
        const uint64_t stored = chunk.encodedSize - kPbzxChunkHeader;
        if (stored == chunk.decodedSize) continue;
        const std::optional<XzDecoderNeeds> needs =
            xzDecoderNeeds(source, chunk.encodedOffset + kPbzxChunkHeader, stored);
        return encoded + (needs ? needs->kept(table.chunkLimit) : 0);
    }
    return encoded;
}

ChunkCache::Limits cacheLimits(const xar::ByteSource &source, const ChunkTable &table) {
    // An xz chunk decodes at ~80 MB/s a core: a reader at 1 GB/s needs ten decoding ahead,
    // and a few more asked for, as one chunk may take five times as long as the next.
    // ISA-L inflates a span in ~10 ms, and a raw chunk is a copy: a few keep up.
    // Asked ahead no further than the budget keeps (ChunkCache::fitted): 14 of Apple's 16
    // MiB chunks, two of the 64 MiB a pbzx header may choose.
    if (table.wrapping == Wrapping::Pbzx)
        return {std::max<uint64_t>(kCacheBytes, 16 * table.chunkLimit), 10, 14, decoderBytes(source, table),
                table.chunkLimit};
    const size_t workers = table.wrapping == Wrapping::Raw ? 2 : 3;
    return {kCacheBytes, workers, workers + 2, decoderBytes(source, table), table.chunkLimit};
}

bool inflated(const ChunkTable &table) { return table.wrapping == Wrapping::Gzip || table.wrapping == Wrapping::Zlib; }

// The inflater states a pass saved, by span, out of its table.
std::vector<std::optional<xar::Inflater::Snapshot>> takeStates(ChunkTable &table) {
    std::vector<std::optional<xar::Inflater::Snapshot>> states;
    if (!inflated(table)) return states;
    for (Chunk &chunk : table.chunks) states.push_back(std::exchange(chunk.start, std::nullopt));
    return states;
}

// The store a stream keeps its decoded chunks in: none for a raw one, whose chunks are the
// archive's own bytes.
std::unique_ptr<ChunkStore> storeFor(Wrapping wrapping, uint64_t sizeHint) {
    if (wrapping == Wrapping::Raw) return nullptr;
    return std::make_unique<ChunkStore>(sizeHint);
}

class ChunkedStream final : public DecodedStream {
public:
    // store: what the pass kept (nullptr, or none wanted for its encoded size: a store of
    // its own, empty). One whose write failed stays: what it holds still reads, and another
    // would only fail the same way.
    ChunkedStream(const xar::ByteSource &source, ChunkTable table,
                  std::vector<std::optional<xar::Inflater::Snapshot>> passStates, std::unique_ptr<ChunkStore> store,
                  StreamBudget &budget)
        : source_(source), table_(std::move(table)), limits_(cacheLimits(source_, table_)),
          store_(store && store->wanted() ? std::move(store) : storeFor(table_.wrapping, table_.decodedSize)),
          spans_(inflated(table_) ? std::make_unique<InflatedSpans>(source_, table_, std::move(passStates), store_.get())
                                  : nullptr),
          writer_(store_ ? std::make_unique<ChunkStore::Writer>(*store_, nullptr, true) : nullptr),
          fill_(table_.wrapping == Wrapping::Pbzx && store_ && store_->storing()
                    ? std::make_unique<StoreFill>(source_, table_, *store_, budget,
                                                  decoderBytes(source_, table_) + table_.chunkLimit)
                    : nullptr),
          cache_([this](size_t index, std::span<uint8_t> out, const std::atomic<bool> &cancel,
                        std::string &why) {
                     if (spans_) return spans_->decode(index, out, cancel, why);
                     return decodeChunk(source_, table_, index, out, cancel, why);
                 },
                 [this](size_t index) { return static_cast<size_t>(table_.chunks[index].decodedSize); }, limits_,
                 budget,
                 // Into the store once the reader has it, off its thread.
                 [this](size_t index, std::shared_ptr<const xar::MappedBuffer> bytes) {
                     if (writer_) writer_->keep(index, table_.chunks[index].decodedOffset, std::move(bytes));
                 }) {}

    ~ChunkedStream() override {
        // The fill's and the spans' threads put into the store: they end before it goes.
        if (fill_) fill_->stop();
        if (spans_) spans_->stop();
    }

    // A table read back has no inflater states but the stream's start: they are made again.
    void rebuildStates() {
        if (spans_) spans_->rebuild();
    }

    std::vector<uint8_t> serialize() const override { return table_.serialize(); }
    uint64_t decodedSize() const override { return table_.decodedSize; }

    int64_t read(uint64_t offset, std::span<uint8_t> out, std::string &why) override {
        try {
            return readChunks(offset, out, why);
        } catch (const std::bad_alloc &) {
            why = "no memory to read the payload";
            return -1;
        }
    }

    void cancel() override {
        if (fill_) fill_->stop();
        if (spans_) spans_->stop();
        cache_.cancel();
    }

    const ChunkStore *store() const override { return store_.get(); }

private:
    int64_t readChunks(uint64_t offset, std::span<uint8_t> out, std::string &why) {
        if (cache_.cancelled()) {
            why = "cancelled";
            return -1;
        }
        if (offset >= table_.decodedSize || out.empty()) return 0;
        const uint64_t n = std::min<uint64_t>(out.size(), table_.decodedSize - offset);
        const size_t first = table_.chunkAt(offset);
        const uint64_t run = forwardRun(offset, offset + n);
        const bool stored = store_ && store_->holds(first);
        // A pbzx stream with a store decodes ahead on every core into it; the cache's
        // threads decode ahead only where there is none.
        if (run >= kSequentialRun && !(fill_ && fill_->ahead(first))) {
            for (size_t i = first + 1; i <= first + limits_.aheadChunks && i < table_.chunks.size(); ++i)
                if (!store_ || !store_->holds(i)) cache_.ahead(i);
        }
        if (fill_ && run == 0 && !stored && jumps_.fetch_add(1) + 1 >= kJumpsBeforeFill) fill_->start();
        uint64_t copied = 0;
        for (size_t i = first; copied < n; ++i) {
            const Chunk &chunk = table_.chunks[i];
            if (chunk.decodedSize == 0) continue;  // a gzip span of empty blocks
            const uint64_t from = offset + copied - chunk.decodedOffset;
            const uint64_t take = std::min(n - copied, chunk.decodedSize - from);
            const std::span<uint8_t> to(out.data() + copied, static_cast<size_t>(take));
            copied += take;
            if (store_ && store_->read(i, from, to)) continue;
            if (fill_ && fill_->await(i, cache_.cancelledFlag()) && store_->read(i, from, to)) continue;
            const std::shared_ptr<const xar::MappedBuffer> bytes = cache_.get(i, why);
            if (!bytes) return -1;
            std::memcpy(to.data(), bytes->data() + from, to.size());
        }
        return static_cast<int64_t>(copied);
    }

    // How far the run of reads going forward that [begin, end) carries on reaches back (0
    // for a read that follows none); remembers it either way.
    uint64_t forwardRun(uint64_t begin, uint64_t end) {
        std::lock_guard lock(recentMutex_);
        for (Recent &recent : recent_) {
            if (recent.end != 0 && recent.end <= begin && begin - recent.end <= kForwardGap) {
                recent.end = end;
                return end - recent.runStart;
            }
        }
        recent_[nextRecent_] = {end, begin};
        nextRecent_ = (nextRecent_ + 1) % recent_.size();
        return 0;
    }

    const xar::ByteSource &source_;
    const ChunkTable table_;
    const ChunkCache::Limits limits_;
    const std::unique_ptr<ChunkStore> store_;     // none for raw
    const std::unique_ptr<InflatedSpans> spans_;  // gzip and zlib
    const std::unique_ptr<ChunkStore::Writer> writer_;  // what readers decoded, into the store
    const std::unique_ptr<StoreFill> fill_;       // pbzx
    ChunkCache cache_;
    std::atomic<unsigned> jumps_ = 0;
    std::mutex recentMutex_;
    struct Recent {
        uint64_t end = 0, runStart = 0;  // where a recent read ended, and where its run began
    };
    std::array<Recent, 16> recent_{};  // readers going forward
    size_t nextRecent_ = 0;
};

}  // namespace

std::unique_ptr<DecodedStream> DecodedStream::index(const xar::ByteSource &source, uint64_t size, Wrapping wrapping,
                                                    const PassOptions &options,
                                                    const std::function<bool(std::span<const uint8_t>)> &sink,
                                                    std::string &why) {
    try {
        std::unique_ptr<ChunkStore> store = storeFor(wrapping, size);
        const PassInput input{source, size, options, sink, store.get()};
        std::optional<ChunkTable> table;
        switch (wrapping) {
        case Wrapping::Raw: table = indexRaw(input, why); break;
        case Wrapping::Gzip:
        case Wrapping::Zlib: table = indexInflated(input, wrapping, why); break;
        case Wrapping::Pbzx: table = indexPbzx(input, why); break;
        }
        if (!table) return nullptr;
        if (input.cancelled()) {  // even after the last bytes went to the sink
            why = "cancelled";
            return nullptr;
        }
        std::vector<std::optional<xar::Inflater::Snapshot>> states = takeStates(*table);
        if (store) store->trustPassed();  // the pass held: its checksum vouches for them
        return std::make_unique<ChunkedStream>(source, std::move(*table), std::move(states), std::move(store),
                                               options.budget ? *options.budget : StreamBudget::process());
    } catch (const std::bad_alloc &) {
        why = "no memory to index the payload";
    } catch (const std::system_error &) {
        why = "no thread to index the payload on";
    }
    return nullptr;
}

std::unique_ptr<DecodedStream> DecodedStream::load(const xar::ByteSource &source, uint64_t size,
                                                   std::span<const uint8_t> saved, StreamBudget *budget) {
    try {
        std::optional<ChunkTable> table = ChunkTable::load(saved, size);
        if (!table) return nullptr;
        auto stream = std::make_unique<ChunkedStream>(source, std::move(*table),
                                                      std::vector<std::optional<xar::Inflater::Snapshot>>(), nullptr,
                                                      budget ? *budget : StreamBudget::process());
        stream->rebuildStates();
        return stream;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace payload
