#include "chunk_codecs.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

bool inflateSpan(xar::Inflater::Format format, const xar::Inflater::Snapshot *start, std::span<const uint8_t> in,
                 std::span<uint8_t> out, const std::atomic<bool> &cancel, std::string &why) {
    xar::Inflater inflater(format);
    if (start) inflater.restore(*start);
    while (!out.empty()) {
        if (cancel.load(std::memory_order_relaxed)) {
            why = "cancelled";
            return false;
        }
        std::span<const uint8_t> step = in.first(std::min(kInflateStep, in.size()));
        const size_t before = step.size(), outBefore = out.size();
        const xar::Inflater::Status status = inflater.inflate(step, out);
        in = in.subspan(before - step.size());
        if (status == xar::Inflater::Status::Error) {
            why = "it does not inflate";
            return false;
        }
        if (!out.empty() && (status == xar::Inflater::Status::End || (in.empty() && out.size() == outBefore))) {
            why = "it ends early";
            return false;
        }
    }
    return true;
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
    if (wrapping == Wrapping::Pbzx) return xz.decode(coded, out, cancel, why);
    return inflateSpan(inflaterFormat(wrapping), chunk.start ? &*chunk.start : nullptr, coded, out, cancel, why);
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

}  // namespace payload
