#include "chunk_codecs.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "codec/decoder.h"
#include "codec/digest.h"

namespace payload {

namespace {

// Input handed to a codec per call, so that cancel is looked at every few milliseconds:
// 64 KiB of xz decode to ~300 KB (~4 ms), 256 KiB of deflate to ~1 MB (~1 ms).
constexpr size_t kXzStep = 64u << 10, kInflateStep = 256u << 10;

std::string sizeWords(uint64_t n) { return std::to_string(n) + " bytes"; }

// liblzma's large blocks (an 8 MiB dictionary, say) straight from mmap: freed by a reader's
// thread, glibc would keep them in that thread's arena, and a reader may be any of dozens.
// Each block starts with its mapped size (0: from malloc).
constexpr size_t kMappedFrom = 256u << 10, kBlockHeader = 16;

void *allocateBlock(void *, size_t count, size_t size) {
    if (size != 0 && count > (SIZE_MAX - kBlockHeader) / size) return nullptr;
    const size_t bytes = count * size + kBlockHeader;
    void *block = nullptr;
    size_t mapped = 0;
    if (bytes >= kMappedFrom) {
        block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        mapped = bytes;
    } else if (!(block = std::malloc(bytes))) {
        return nullptr;
    }
    std::memcpy(block, &mapped, sizeof mapped);
    return static_cast<uint8_t *>(block) + kBlockHeader;
}

void freeBlock(void *, void *pointer) {
    if (!pointer) return;
    void *block = static_cast<uint8_t *>(pointer) - kBlockHeader;
    size_t mapped;
    std::memcpy(&mapped, block, sizeof mapped);
    if (mapped)
        munmap(block, mapped);
    else
        std::free(block);
}

const lzma_allocator kMappedAllocator = {allocateBlock, freeBlock, nullptr};

}  // namespace

XzChunkDecoder::XzChunkDecoder() { stream_.allocator = &kMappedAllocator; }

bool XzChunkDecoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out, const std::atomic<bool> &cancel,
                            std::string &why) {
    return decode(
        [&](std::span<const uint8_t> &piece) {
            piece = in.first(std::min(kXzStep, in.size()));
            in = in.subspan(piece.size());
            return true;
        },
        out, cancel, why);
}

bool XzChunkDecoder::decode(const Input &next, std::span<uint8_t> out, const std::atomic<bool> &cancel,
                            std::string &why) {
    // One stream per chunk, nothing after it; the stream's own check (CRC-64, say) is checked.
    if (lzma_stream_decoder(&stream_, xar::Decoder::kMemoryLimit, 0) != LZMA_OK) {
        why = "the xz decoder cannot start";
        return false;
    }
    uint8_t spill = 0;  // a byte past out means the chunk decodes to more than it says
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    stream_.avail_in = 0;
    bool last = false;
    for (;;) {
        if (cancel.load(std::memory_order_relaxed)) {
            why = "cancelled";
            return false;
        }
        if (stream_.avail_in == 0 && !last) {
            std::span<const uint8_t> piece;
            if (!next(piece)) {
                why = "it cannot be read";
                return false;
            }
            stream_.next_in = piece.data();
            stream_.avail_in = piece.size();
            last = piece.empty();
        }
        bool spilling = stream_.next_out == &spill;
        if (stream_.avail_out == 0 && !spilling) {
            stream_.next_out = &spill;
            stream_.avail_out = 1;
            spilling = true;
        }
        const lzma_ret rc = lzma_code(&stream_, last ? LZMA_FINISH : LZMA_RUN);
        if (spilling && stream_.avail_out == 0) {
            why = "it decodes to more than its header's " + sizeWords(out.size());
            return false;
        }
        if (rc == LZMA_STREAM_END) {
            const uint64_t produced = spilling ? out.size() : static_cast<uint64_t>(stream_.next_out - out.data());
            if (produced != out.size()) {
                why = "it decodes to " + sizeWords(produced) + ", not its header's " + sizeWords(out.size());
                return false;
            }
            std::span<const uint8_t> rest;
            if (stream_.avail_in != 0 || (!last && (!next(rest) || !rest.empty()))) {
                why = "bytes follow its xz stream";
                return false;
            }
            return true;
        }
        if (rc == LZMA_MEMLIMIT_ERROR) {
            why = "it would need " + std::to_string(lzma_memusage(&stream_) >> 20) + " MiB to decode, more than " +
                  std::to_string(xar::Decoder::kMemoryLimit >> 20) + " MiB";
            return false;
        }
        if (rc == LZMA_FORMAT_ERROR) {
            why = "it is not an xz stream";
            return false;
        }
        if (rc != LZMA_OK) {
            why = rc == LZMA_BUF_ERROR ? "its xz stream is cut short" : "its xz stream does not decode";
            return false;
        }
    }
}

std::optional<XzDecoderNeeds> xzDecoderNeeds(const xar::ByteSource &source, uint64_t offset, uint64_t size) {
    uint8_t header[LZMA_STREAM_HEADER_SIZE + LZMA_BLOCK_HEADER_SIZE_MAX];
    if (size < LZMA_STREAM_HEADER_SIZE + 1 ||
        !source.readAt(offset, std::span(header, LZMA_STREAM_HEADER_SIZE + 1)))
        return std::nullopt;
    lzma_stream_flags flags;
    if (lzma_stream_header_decode(&flags, header) != LZMA_OK || header[LZMA_STREAM_HEADER_SIZE] == 0)
        return std::nullopt;  // not xz, or no block at all
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(header[LZMA_STREAM_HEADER_SIZE]);
    if (size < LZMA_STREAM_HEADER_SIZE + block.header_size ||
        !source.readAt(offset + LZMA_STREAM_HEADER_SIZE,
                       std::span(header + LZMA_STREAM_HEADER_SIZE, block.header_size)) ||
        lzma_block_header_decode(&block, nullptr, header + LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
        return std::nullopt;
    const uint64_t memory = lzma_raw_decoder_memusage(filters);
    uint64_t dictionary = 0;
    for (const lzma_filter *filter = filters; filter->id != LZMA_VLI_UNKNOWN; ++filter)
        if (filter->id == LZMA_FILTER_LZMA2 || filter->id == LZMA_FILTER_LZMA1)
            dictionary = static_cast<const lzma_options_lzma *>(filter->options)->dict_size;
    lzma_filters_free(filters, nullptr);
    if (memory == UINT64_MAX) return std::nullopt;
    return XzDecoderNeeds{memory, std::min(dictionary, memory)};
}

std::optional<ChunkDigest> readEncoded(const xar::ByteSource &source, Wrapping wrapping, const Chunk &chunk,
                                       std::span<uint8_t> out, xar::MappedBuffer &encoded,
                                       std::span<const uint8_t> &coded) {
    coded = {};
    const bool stored = wrapping == Wrapping::Pbzx && chunk.encodedSize - kPbzxChunkHeader == chunk.decodedSize;
    if (wrapping == Wrapping::Raw) {
        if (!source.readAt(chunk.encodedOffset, out)) return std::nullopt;
        return sha256(out);
    }
    if (stored) {
        uint8_t header[kPbzxChunkHeader];
        if (!source.readAt(chunk.encodedOffset, header) || !source.readAt(chunk.encodedOffset + sizeof header, out))
            return std::nullopt;
        return sha256(header, out);
    }
    if (encoded.size() < chunk.encodedSize) encoded = xar::MappedBuffer(chunk.encodedSize);
    const std::span<uint8_t> bytes(encoded.data(), chunk.encodedSize);
    if (!source.readAt(chunk.encodedOffset, bytes)) return std::nullopt;
    coded = wrapping == Wrapping::Pbzx ? bytes.subspan(kPbzxChunkHeader) : bytes;
    return sha256(bytes);
}

bool decodeCoded(Wrapping wrapping, const Chunk &chunk, std::span<const uint8_t> coded, std::span<uint8_t> out,
                 XzChunkDecoder &xz, const std::atomic<bool> &cancel, std::string &why) {
    (void)chunk;
    if (wrapping == Wrapping::Pbzx) return xz.decode(coded, out, cancel, why);
    why = "it is not a pbzx chunk";  // gzip and zlib spans are InflatedSpans' to decode
    return false;
}

namespace {

// What a read of chunk index says when it fails, whichever way the chunk was decoded.
std::string unreadableChunk(size_t index) { return "chunk " + std::to_string(index) + " of the payload cannot be read"; }
std::string changedChunk(size_t index) {
    return "the payload has changed since it was indexed (chunk " + std::to_string(index) + ")";
}
std::string undecodableChunk(size_t index, const std::string &codecWhy) {
    return codecWhy == "cancelled" ? codecWhy : "chunk " + std::to_string(index) + ": " + codecWhy;
}

// A pbzx chunk's xz stream read in pieces as it decodes, its digest taken on the way: a
// decode holds a piece of it instead of the whole (up to the chunk's size when its data does
// not compress). Nothing decoded is answered before the whole digest is checked.
bool decodeXzChunkInPieces(const xar::ByteSource &source, const Chunk &chunk, size_t index, std::span<uint8_t> out,
                           const std::atomic<bool> &cancel, std::string &why) {
    std::optional<xar::Digest> digest = xar::Digest::byName("sha256");
    if (!digest) throw std::bad_alloc();  // OpenSSL fails only for want of memory
    std::vector<uint8_t> piece(kXzPiece);
    uint64_t at = chunk.encodedOffset;
    const uint64_t end = chunk.encodedOffset + chunk.encodedSize;
    bool unreadable = false;
    const auto readPiece = [&](size_t most) -> std::span<const uint8_t> {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(most, end - at));
        if (n == 0) return {};
        if (!source.readAt(at, std::span(piece.data(), n))) {
            unreadable = true;
            return {};
        }
        digest->update(std::span(piece.data(), n));
        at += n;
        return {piece.data(), n};
    };
    readPiece(kPbzxChunkHeader);  // the chunk's header is in its digest, not its stream
    XzChunkDecoder xz;  // per read: a reader's thread keeps no decoder's memory
    std::string codecWhy;
    const bool decoded = !unreadable && xz.decode(
                                            [&](std::span<const uint8_t> &next) {
                                                next = readPiece(piece.size());
                                                return !unreadable;
                                            },
                                            out, cancel, codecWhy);
    // The rest of the digest, so that a chunk that changed says so whatever its decode said.
    while (!unreadable && at < end && !cancel.load(std::memory_order_relaxed)) readPiece(piece.size());
    if (unreadable) {
        why = unreadableChunk(index);
        return false;
    }
    if (at == end) {
        const std::vector<uint8_t> got = digest->finish();
        if (!std::equal(got.begin(), got.end(), chunk.digest.begin(), chunk.digest.end())) {
            why = changedChunk(index);
            return false;
        }
    }
    if (decoded) return true;
    why = undecodableChunk(index, codecWhy);
    return false;
}

}  // namespace

bool decodeChunk(const xar::ByteSource &source, const ChunkTable &table, size_t index, std::span<uint8_t> out,
                 const std::atomic<bool> &cancel, std::string &why) {
    const Chunk &chunk = table.chunks[index];
    if (table.wrapping == Wrapping::Gzip || table.wrapping == Wrapping::Zlib) {
        why = undecodableChunk(index, "it is a gzip or zlib span");
        return false;
    }
    if (table.wrapping == Wrapping::Pbzx && chunk.encodedSize - kPbzxChunkHeader != chunk.decodedSize) {
        try {
            return decodeXzChunkInPieces(source, chunk, index, out, cancel, why);
        } catch (const std::bad_alloc &) {
            why = "no memory for chunk " + std::to_string(index);
            return false;
        }
    }
    xar::MappedBuffer encoded;
    std::span<const uint8_t> coded;
    std::optional<ChunkDigest> digest;
    try {
        digest = readEncoded(source, table.wrapping, chunk, out, encoded, coded);
    } catch (const std::bad_alloc &) {
        why = "no memory for chunk " + std::to_string(index);
        return false;
    }
    if (!digest) {
        why = unreadableChunk(index);
        return false;
    }
    if (*digest != chunk.digest) {
        why = changedChunk(index);
        return false;
    }
    if (coded.empty()) return true;  // read as it is
    XzChunkDecoder xz;  // per read: a reader's thread keeps no decoder's memory
    std::string codecWhy;
    if (decodeCoded(table.wrapping, chunk, coded, out, xz, cancel, codecWhy)) return true;
    why = undecodableChunk(index, codecWhy);
    return false;
}

// What a walk decodes into when the span is not the one asked for.
constexpr size_t kWalkScratch = 1u << 20;

// One inflate forward from a known span start: its input the encoded bytes of one span at a
// time, each read whole and checked against its digest before the inflater sees any of it.
class InflatedSpans::Walk {
public:
    Walk(const xar::ByteSource &source, const ChunkTable &table, const std::atomic<bool> &cancel)
        : source_(source), table_(table), cancel_(cancel), inflater_(inflaterFormat(table.wrapping)) {}

    // Where the walk starts: a state at a span's start (null: the stream's start).
    void start(const State *state) {
        if (state) {
            inflater_.restore(state->snapshot);
            taken_ = state->consumed;
        }
    }

    // Span index, the next one, decoded into out (its decodedSize bytes; empty: into scratch,
    // for a span passed on the way). false with why.
    bool span(size_t index, std::span<uint8_t> out, std::string &why) {
        const uint64_t size = table_.chunks[index].decodedSize;
        uint64_t done = 0;
        while (done < size) {
            if (cancel_.load(std::memory_order_relaxed)) {
                why = "cancelled";
                return false;
            }
            if (!input(index, why)) return false;
            std::span<const uint8_t> in(encoded_.data() + (taken_ - rangeStart()),
                                        static_cast<size_t>(std::min<uint64_t>(kInflateStep, rangeEnd() - taken_)));
            std::span<uint8_t> to;
            if (out.empty()) {
                if (scratch_.empty()) scratch_ = xar::MappedBuffer(kWalkScratch);
                to = {scratch_.data(), static_cast<size_t>(std::min<uint64_t>(kWalkScratch, size - done))};
            } else {
                to = out.subspan(static_cast<size_t>(done));
            }
            const size_t inBefore = in.size(), outBefore = to.size();
            const xar::Inflater::Status status = inflater_.inflate(in, to);
            taken_ += inBefore - in.size();
            done += outBefore - to.size();
            if (status == xar::Inflater::Status::Error) {
                why = undecodableChunk(index, "it does not inflate");
                return false;
            }
            const bool stuck = inBefore == in.size() && outBefore == to.size();
            if (done < size && (status == xar::Inflater::Status::End || (stuck && inBefore == 0))) {
                why = undecodableChunk(index, "it ends early");
                return false;
            }
            if (stuck && inBefore != 0) {
                why = undecodableChunk(index, "it does not inflate");
                return false;
            }
        }
        return true;
    }

    // The inflater's state now, at a span's start; nullopt when it cannot be saved here.
    std::optional<State> save() const {
        std::optional<xar::Inflater::Snapshot> snapshot = inflater_.save();
        if (!snapshot) return std::nullopt;
        return State{std::move(*snapshot), taken_};
    }

private:
    uint64_t rangeStart() const { return table_.chunks[range_].encodedOffset; }
    uint64_t rangeEnd() const { return rangeStart() + table_.chunks[range_].encodedSize; }

    // Holds the encoded bytes the inflater takes next, checked, for a decode of span index.
    // At the stream's end there are none: the inflater still holds bits of it.
    bool input(size_t index, std::string &why) {
        if (range_ != kNone && (taken_ < rangeEnd() || range_ + 1 == table_.chunks.size())) return true;
        const std::vector<Chunk> &chunks = table_.chunks;
        size_t next;
        if (range_ == kNone) {
            // The last span whose bytes begin at or before where the state had read to.
            auto it = std::upper_bound(chunks.begin(), chunks.end(), taken_,
                                       [](uint64_t at, const Chunk &c) { return at < c.encodedOffset; });
            next = static_cast<size_t>(it - chunks.begin()) - 1;  // the first begins at 0
        } else {
            next = range_ + 1;
        }
        // A span's bytes end a little past the next one's start: the inflater takes no more
        // to decode it. Needing more means the table does not say where the span lies.
        const Chunk &chunk = chunks[next];
        if (next > index + 1 || taken_ < chunk.encodedOffset || taken_ > chunk.encodedOffset + chunk.encodedSize) {
            why = undecodableChunk(index, "its encoded bytes are not where the index says");
            return false;
        }
        if (encoded_.size() < chunk.encodedSize) encoded_ = xar::MappedBuffer(chunk.encodedSize);
        const std::span<uint8_t> bytes(encoded_.data(), chunk.encodedSize);
        if (!source_.readAt(chunk.encodedOffset, bytes)) {
            why = unreadableChunk(next);
            return false;
        }
        if (sha256(bytes) != chunk.digest) {
            why = changedChunk(next);
            return false;
        }
        range_ = next;
        return true;
    }

    static constexpr size_t kNone = SIZE_MAX;
    const xar::ByteSource &source_;
    const ChunkTable &table_;
    const std::atomic<bool> &cancel_;
    xar::Inflater inflater_;
    uint64_t taken_ = 0;    // encoded bytes the inflater has taken, from the stream's start
    size_t range_ = kNone;  // the span whose encoded bytes encoded_ holds
    xar::MappedBuffer encoded_, scratch_;
};

InflatedSpans::InflatedSpans(const xar::ByteSource &source, const ChunkTable &table,
                             std::vector<std::optional<xar::Inflater::Snapshot>> passStates, ChunkStore *store)
    : source_(source), table_(table), store_(store), kept_(keptStarts(table)), states_(table.chunks.size()) {
    for (size_t i = 1; i < passStates.size() && i < states_.size(); ++i) {
        if (!passStates[i] || !kept_[i]) continue;
        stateBytes_ += passStates[i]->bytes.size();
        states_[i] = std::make_shared<const State>(State{std::move(*passStates[i]), table.chunks[i].startConsumed});
    }
}

InflatedSpans::~InflatedSpans() {
    stop();
    if (rebuilder_.joinable()) rebuilder_.join();
}

void InflatedSpans::stop() {
    stop_ = true;
    changed_.notify_all();
}

void InflatedSpans::rebuild() {
    if (rebuilder_.joinable() || table_.chunks.size() < 2) return;
    try {
        rebuilder_ = std::thread([this] { rebuildAll(); });
    } catch (const std::system_error &) {
        // No thread: each read decodes from the nearest state it finds.
    }
}

size_t InflatedSpans::knownBefore(size_t index, std::shared_ptr<const State> &state) const {
    size_t i = index;
    while (i > 0 && !states_[i]) --i;
    if (recent_ && recentAt_ <= index && recentAt_ > i) {
        state = recent_;
        return recentAt_;
    }
    state = states_[i];
    return i;
}

bool InflatedSpans::wanted(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < kept_.size() && kept_[index] && !states_[index];
}

bool InflatedSpans::coming(size_t from, size_t index) const {
    for (const Progress &walk : walks_) {
        const size_t last = std::min(index, walk.target + 1);
        for (size_t s = std::max(from, walk.at) + 1; s <= last; ++s)
            if (kept_[s]) return true;
    }
    return false;
}

void InflatedSpans::keep(size_t index, std::shared_ptr<const State> state) {
    {
        std::lock_guard lock(mutex_);
        if (states_[index]) return;
        stateBytes_ += state->snapshot.bytes.size();
        states_[index] = std::move(state);
    }
    changed_.notify_all();
}

size_t InflatedSpans::statesKnown() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(states_.begin(), states_.end(), [](const auto &s) { return s != nullptr; }));
}

uint64_t InflatedSpans::stateBytes() const {
    std::lock_guard lock(mutex_);
    return stateBytes_;
}

// A walk in progress, known to the others while it lasts.
class InflatedSpans::Registered {
public:
    Registered(InflatedSpans &spans, size_t at, size_t target) : spans_(spans) {
        it_ = spans_.walks_.insert(spans_.walks_.end(), Progress{at, target});  // under the caller's lock
    }
    ~Registered() {
        {
            std::lock_guard lock(spans_.mutex_);
            spans_.walks_.erase(it_);
        }
        spans_.changed_.notify_all();
    }
    Registered(const Registered &) = delete;
    Registered &operator=(const Registered &) = delete;
    void at(size_t index) {
        std::lock_guard lock(spans_.mutex_);
        it_->at = index;
    }
    void atLocked(size_t index) { it_->at = index; }

private:
    InflatedSpans &spans_;
    std::list<Progress>::iterator it_;
};

void InflatedSpans::walkOn(Walk &walk, Registered &registered, size_t index) {
    registered.at(index + 1);
    if (index + 1 >= kept_.size()) return;
    const bool kept = kept_[index + 1];
    if (kept && !wanted(index + 1)) return;
    std::optional<State> next = walk.save();
    if (!next) return;
    auto state = std::make_shared<const State>(std::move(*next));
    if (kept) {
        keep(index + 1, std::move(state));
        return;
    }
    // One state past the last kept, so that a walk in order decodes such a span once too.
    std::lock_guard lock(mutex_);
    recentAt_ = index + 1;
    recent_ = std::move(state);
}

bool InflatedSpans::decode(size_t index, std::span<uint8_t> out, const std::atomic<bool> &cancel, std::string &why) {
    try {
        std::shared_ptr<const State> state;
        std::unique_lock lock(mutex_);
        // Another walk on its way to a state nearer than the nearest known: wait for it
        // rather than decode the same spans again.
        size_t from;
        while ((from = knownBefore(index, state)) < index && coming(from, index)) {
            if (cancel.load(std::memory_order_relaxed)) {
                why = "cancelled";
                return false;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
        Registered registered(*this, from, index);
        lock.unlock();
        Walk walk(source_, table_, cancel);
        walk.start(state.get());
        state.reset();
        for (size_t i = from; i <= index; ++i) {
            if (!(i == index ? walk.span(i, out, why) : pass(walk, i, why))) return false;
            walkOn(walk, registered, i);
        }
        return true;
    } catch (const std::bad_alloc &) {
        why = "no memory for chunk " + std::to_string(index);
        return false;
    }
}

bool InflatedSpans::unstored(size_t index) const {
    return store_ && store_->storing() && table_.chunks[index].decodedSize != 0 && !store_->holds(index);
}

bool InflatedSpans::pass(Walk &walk, size_t index, std::string &why, ChunkStore::Writer *writer) {
    if (!unstored(index)) return walk.span(index, {}, why);
    const Chunk &chunk = table_.chunks[index];
    xar::MappedBuffer buffer = spanBuffers_.take();
    const std::span<uint8_t> out(buffer.data(), static_cast<size_t>(chunk.decodedSize));
    if (!walk.span(index, out, why)) return false;
    if (writer) {
        writer->keep(index, chunk.decodedOffset, out.size(), std::move(buffer));
        return true;
    }
    store_->put(index, chunk.decodedOffset, out);
    spanBuffers_.give(std::move(buffer));
    return true;
}

void InflatedSpans::rebuildAll() {
    try {
        const size_t last = table_.chunks.size() - 1;
        std::unique_lock lock(mutex_);
        Registered registered(*this, 0, last);
        lock.unlock();
        std::optional<Walk> walk;
        // The spans it decodes are written on threads of their own, beside the inflate, and
        // never waited for: a deep read waits for this walk, and once it has passed, every
        // span decodes from a state near it.
        std::optional<ChunkStore::Writer> writer;
        if (store_) writer.emplace(*store_, &spanBuffers_, true);
        size_t at = 0;  // the span the walk stands at the start of
        std::string why;
        while (!stop_) {
            size_t next = at + 1;
            // Every span while the store takes them; else on to the next state wanted.
            if (store_ && store_->storing()) {
                if (at > last) return;
            } else {
                while (next <= last && !wanted(next)) ++next;
                if (next > last) return;
            }
            std::shared_ptr<const State> state;
            lock.lock();
            const size_t from = knownBefore(next - 1, state);
            const bool jump = !walk || from > at;  // a reader saved states further on: go on from the last
            if (jump) registered.atLocked(from);
            lock.unlock();
            if (jump) {
                walk.emplace(source_, table_, stop_);
                walk->start(state.get());
                at = from;
            }
            state.reset();
            for (; at < next; ++at) {
                if (!pass(*walk, at, why, writer ? &*writer : nullptr)) return;  // a read of the span says why
                walkOn(*walk, registered, at);
            }
        }
    } catch (const std::bad_alloc &) {
        // Reads decode from the states there are.
    }
}

}  // namespace payload
