// Decoding one chunk alone: a pbzx chunk's xz stream, a gzip or zlib span from the
// inflater's state at its start; and a chunk of a table read back, checked first.
#pragma once

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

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

// The span of decoded bytes out from the inflater state start (none: the stream's start),
// the input beginning where that state had read to.
bool inflateSpan(xar::Inflater::Format format, const xar::Inflater::Snapshot *start, std::span<const uint8_t> in,
                 std::span<uint8_t> out, const std::atomic<bool> &cancel, std::string &why);

// A chunk's encoded bytes read, answering their digest: where nothing needs decoding (raw, a
// stored pbzx chunk) straight into out (its decodedSize bytes), coded left empty; else into
// encoded (made to fit when smaller), coded then the bytes to decode. nullopt when they cannot be read;
// throws std::bad_alloc.
std::optional<ChunkDigest> readEncoded(const xar::ByteSource &source, Wrapping wrapping, const Chunk &chunk,
                                       std::span<uint8_t> out, xar::MappedBuffer &encoded,
                                       std::span<const uint8_t> &coded);
// Decodes what readEncoded left in coded into out; false with why (without the chunk's number).
bool decodeCoded(Wrapping wrapping, const Chunk &chunk, std::span<const uint8_t> coded, std::span<uint8_t> out,
                 XzChunkDecoder &xz, const std::atomic<bool> &cancel, std::string &why);

// What the decode of a compressed pbzx chunk reads of it at a time.
constexpr size_t kXzPiece = 64u << 10;

// Chunk index of table decoded into out (its decodedSize bytes), once its encoded bytes
// have the digest the pass recorded. false with why.
bool decodeChunk(const xar::ByteSource &source, const ChunkTable &table, size_t index, std::span<uint8_t> out,
                 const std::atomic<bool> &cancel, std::string &why);

}  // namespace payload
