// Decoding a chunk: a pbzx chunk's xz stream alone, a gzip or zlib span from the nearest
// span start before it whose inflater state this process knows; each chunk's encoded bytes
// checked against the digest its pass recorded first.
#pragma once

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "buffer_pool.h"
#include "chunk_store.h"
#include "chunk_table.h"
#include "codec/byte_source.h"
#include "codec/mapped_buffer.h"

namespace payload {

// One xz stream that must decode to exactly out.size() bytes. Keeps liblzma's buffers
// from one chunk to the next.
class XzChunkDecoder {
public:
    XzChunkDecoder();
    ~XzChunkDecoder() { lzma_end(&stream_); }
    XzChunkDecoder(const XzChunkDecoder &) = delete;
    XzChunkDecoder &operator=(const XzChunkDecoder &) = delete;

    // false with why (without the chunk's number: the caller knows it).
    bool decode(std::span<const uint8_t> in, std::span<uint8_t> out, const std::atomic<bool> &cancel,
                std::string &why);
    // The input in pieces: next sets the next one (empty: the end), or answers false when
    // it cannot be read.
    using Input = std::function<bool(std::span<const uint8_t> &piece)>;
    bool decode(const Input &next, std::span<uint8_t> out, const std::atomic<bool> &cancel, std::string &why);

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

// What a decoder of the xz stream at offset needs, from its first block's filters (one
// block is all a pbzx writer makes of a chunk): liblzma's figure, and the dictionary in it;
// nullopt when the headers cannot be read or do not hold together (decoding says why).
struct XzDecoderNeeds {
    uint64_t memory, dictionary;
    // What it keeps decoding chunks of up to chunkLimit bytes: the dictionary past them is
    // never touched (a 16 MiB chunk of xz -9 takes ~17 MiB, not 65).
    uint64_t kept(uint64_t chunkLimit) const { return memory - dictionary + std::min(dictionary, chunkLimit); }
};
std::optional<XzDecoderNeeds> xzDecoderNeeds(const xar::ByteSource &source, uint64_t offset, uint64_t size);

// A chunk's encoded bytes read, answering their digest: where nothing needs decoding (raw, a
// stored pbzx chunk) straight into out (its decodedSize bytes), coded left empty; else into
// encoded (made to fit when smaller), coded then the bytes to decode. nullopt when they cannot be read;
// throws std::bad_alloc.
std::optional<ChunkDigest> readEncoded(const xar::ByteSource &source, Wrapping wrapping, const Chunk &chunk,
                                       std::span<uint8_t> out, xar::MappedBuffer &encoded,
                                       std::span<const uint8_t> &coded);
// Decodes what readEncoded left in coded of a pbzx chunk into out; false with why (without
// the chunk's number).
bool decodeCoded(Wrapping wrapping, const Chunk &chunk, std::span<const uint8_t> coded, std::span<uint8_t> out,
                 XzChunkDecoder &xz, const std::atomic<bool> &cancel, std::string &why);

// What the decode of a compressed pbzx chunk reads of it at a time.
constexpr size_t kXzPiece = 64u << 10;

// Chunk index of a raw or pbzx table decoded into out (its decodedSize bytes), once its
// encoded bytes have the digest the pass recorded. false with why.
bool decodeChunk(const xar::ByteSource &source, const ChunkTable &table, size_t index, std::span<uint8_t> out,
                 const std::atomic<bool> &cancel, std::string &why);

// A gzip or zlib stream's spans. A span is decoded from the nearest span start before it
// whose inflater state is known, forward, reading and checking the digest of every span
// whose encoded bytes it takes; the state is saved at each kept span start it passes, and
// each span it passes goes into the stream's store, so that a walk in order decodes each
// span once. States are made in this process only (by the pass, or here): none comes from
// disk.
class InflatedSpans {
public:
    // table and store outlive this; passStates: those the pass saved, by span (none when
    // loaded); store: nullptr for none.
    InflatedSpans(const xar::ByteSource &source, const ChunkTable &table,
                  std::vector<std::optional<xar::Inflater::Snapshot>> passStates, ChunkStore *store);
    ~InflatedSpans();
    InflatedSpans(const InflatedSpans &) = delete;
    InflatedSpans &operator=(const InflatedSpans &) = delete;

    // Saves the states a table loaded from disk lacks on a thread of its own, in order from
    // the first, so that a deep read soon finds one near it, and stores every span on the
    // way. Ends at stop().
    void rebuild();
    void stop();

    // Span index decoded into out (its decodedSize bytes); false with why.
    bool decode(size_t index, std::span<uint8_t> out, const std::atomic<bool> &cancel, std::string &why);

    // What is known: states, and the bytes they hold.
    size_t statesKnown() const;
    uint64_t stateBytes() const;

private:
    // The inflater at a span's start, and the input it had taken by then (a decode here may
    // take a few bytes more or fewer than the pass did: its bit buffer).
    struct State {
        xar::Inflater::Snapshot snapshot;
        uint64_t consumed;
    };
    class Walk;
    class Registered;
    // A walk standing at span at's start, decoding through span target.
    struct Progress {
        size_t at, target;
    };
    // The nearest span at or before index whose state is known (0: the stream's start).
    // Under mutex_.
    size_t knownBefore(size_t index, std::shared_ptr<const State> &state) const;
    // Whether a walk will save a state of a span in (from, index]. Under mutex_.
    bool coming(size_t from, size_t index) const;
    bool wanted(size_t index) const;
    void keep(size_t index, std::shared_ptr<const State> state);
    // Past span index: the state at the next one's start saved when it is wanted.
    void walkOn(Walk &walk, Registered &registered, size_t index);
    void rebuildAll();
    bool unstored(size_t index) const;
    // Span index decoded by walk on its way elsewhere, and stored when the store lacks it
    // (through writer, when given, rather than on this thread).
    bool pass(Walk &walk, size_t index, std::string &why, ChunkStore::Writer *writer = nullptr);

    const xar::ByteSource &source_;
    const ChunkTable &table_;
    ChunkStore *const store_;
    BufferPool spanBuffers_{kInflateSpanLimit};
    std::vector<bool> kept_;  // span starts whose state is kept once known
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a state saved, a walk ended
    std::list<Progress> walks_;
    std::vector<std::shared_ptr<const State>> states_;
    uint64_t stateBytes_ = 0;
    // The state at the end of the last span a walk decoded, where no state is kept.
    size_t recentAt_ = 0;
    std::shared_ptr<const State> recent_;
    std::atomic<bool> stop_ = false;
    std::thread rebuilder_;
};

}  // namespace payload
