// What an indexing pass learns of a decoded stream: its chunks, with where their encoded
// bytes lie and their SHA-256; and the on-disk form of that, plain numbers and digests only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/inflater.h"
#include "decoded_stream.h"

namespace payload {

using ChunkDigest = std::array<uint8_t, 32>;  // SHA-256

struct Chunk {
    uint64_t encodedOffset, encodedSize;  // the bytes hashed, and all that decoding reads
    uint64_t decodedOffset, decodedSize;
    ChunkDigest digest;
    // Gzip and zlib: where the inflater stood at the chunk's start, as this process's pass
    // saved it (never written out nor read back), and how many of the encoded bytes it had
    // taken by then: encodedOffset.
    std::optional<xar::Inflater::Snapshot> start;
    uint64_t startConsumed = 0;
};

// The largest chunk each wrapping makes: what the decoding buffers and the cache are sized by.
inline constexpr uint64_t kRawChunkSize = 8u << 20;
inline constexpr uint64_t kInflateSpan = 8u << 20;         // a checkpoint at least this far apart
inline constexpr uint64_t kInflateSpanLimit = 9u << 20;    // ... and at most this far
inline constexpr uint64_t kInflateEncodedLimit = 16u << 20;  // ... or this much input apart
// The most encoded bytes a span holds: the limit, and one more piece the pass read at once.
inline constexpr uint64_t kInflateEncodedSpanLimit = kInflateEncodedLimit + (2u << 20);
inline constexpr uint64_t kPbzxChunkLimit = 64u << 20;     // Apple writes 16 MiB
inline constexpr uint64_t kPbzxChunkMinimum = 4096;         // smaller would make the table outgrow the stream
inline constexpr uint64_t kPbzxChunkHeader = 16;           // decoded size, stored size
// A pbzx chunk's stored bytes after its header: at most this many for its decoded size
// (xz adds a few dozen bytes and a little per block; a writer stores what does not shrink).
inline uint64_t pbzxStoredLimit(uint64_t decodedSize) { return decodedSize + decodedSize / 64 + (64u << 10); }
// Gzip and zlib: decoding a span may look a few bytes past where the pass saw it end (the
// inflater's bit buffer): each span's hashed bytes reach this much further, within the stream.
inline constexpr uint64_t kInflateLookahead = 64;
// Gzip and zlib: an inflater state (ISA-L's whole state at most, 85 KiB; 54 KiB as a rule)
// is kept at a span's start only this much input past the last one kept, so that the states
// never add up to more than the stream (8 MiB of zeros are 8 KiB of deflate). A span with
// none decodes from the last one before it, discarding the spans between.
inline constexpr uint64_t kStateSpacing = 96u << 10;

struct ChunkTable {
    Wrapping wrapping = Wrapping::Raw;
    uint64_t sourceSize = 0, decodedSize = 0;
    uint64_t chunkLimit = 0;  // pbzx: the stream header's chunk size; others: their fixed limit
    std::vector<Chunk> chunks;

    // The chunk holding decoded byte offset (< decodedSize).
    size_t chunkAt(uint64_t offset) const;
    std::vector<uint8_t> serialize() const;
    // nullopt unless bytes are a form serialize() wrote, for a source of sourceSize bytes,
    // with every field consistent. No chunk has a start state.
    static std::optional<ChunkTable> load(std::span<const uint8_t> bytes, uint64_t sourceSize);
};

// Gzip and zlib: the spans at whose start a state is kept (the first's is the stream's start).
std::vector<bool> keptStarts(const ChunkTable &table);

xar::Inflater::Format inflaterFormat(Wrapping wrapping);
// Of bytes and then more.
ChunkDigest sha256(std::span<const uint8_t> bytes, std::span<const uint8_t> more = {});

}  // namespace payload
