/*
 * Turns a chunk table into bytes and back, and answers lookups in it. The saved form is a magic,
 * the table's fields, one fixed-size record per chunk and a SHA-256 of all that; load() must read
 * the fields in the order serialize() writes them. Loading checks the digest first, then each
 * field, then whether the encoded ranges fit together as the wrapping demands, and answers nullopt
 * at the first thing that does not hold.
 */
#include "chunk_table.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace payload {

namespace {

// 2: no inflater states (the first form kept ISA-L's, which cannot be checked).
constexpr std::string_view kMagic = "PELTOCT2";
// Must match what serialize() writes for a chunk, three u64 and the digest, since load() bounds
// the chunk count with it.
constexpr size_t kChunkRecord = 8 * 3 + sizeof(ChunkDigest);

class Writer {
public:
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void u8(uint8_t v) { out_.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> &out() { return out_; }

private:
    std::vector<uint8_t> out_;
};

// Reads little-endian fields; once any read runs past the end, every later one fails too.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    bool bytes(std::span<uint8_t> b) {
        if (b.size() > in_.size() - at_) return false;
        std::memcpy(b.data(), in_.data() + at_, b.size());
        at_ += b.size();
        return true;
    }
    template <typename T>
    bool number(T &v) {
        if (sizeof(T) > in_.size() - at_) return false;
        v = 0;
        // Each byte is widened to T before the shift: as a plain int it could not be shifted by up
        // to 56 bits.
        for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(in_[at_ + i]) << (8 * i));
        at_ += sizeof(T);
        return true;
    }
    size_t left() const { return in_.size() - at_; }

private:
    std::span<const uint8_t> in_;
    size_t at_ = 0;
};

bool inflated(Wrapping wrapping) { return wrapping == Wrapping::Gzip || wrapping == Wrapping::Zlib; }

// Whether each chunk's encoded range is what the wrapping's pass would have made of it.
bool encodedRangesHold(const ChunkTable &table) {
    const std::vector<Chunk> &chunks = table.chunks;
    if (chunks.empty()) {
        // Raw: nothing; pbzx: its header alone; gzip and zlib: a stream of nothing.
        return (table.wrapping != Wrapping::Pbzx && table.wrapping != Wrapping::Raw) || (table.wrapping == Wrapping::Raw && table.sourceSize == 0) ||
               (table.wrapping == Wrapping::Pbzx && table.sourceSize == 12);
    }
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk &c = chunks[i];
        // Compared by subtraction, so that a huge offset cannot wrap: with a source of 100 bytes
        // and a chunk of 30, the offset may be at most 70. The sum below then cannot wrap either.
        if (c.encodedSize > table.sourceSize || c.encodedOffset > table.sourceSize - c.encodedSize) return false;
        const uint64_t end = c.encodedOffset + c.encodedSize;
        switch (table.wrapping) {
        case Wrapping::Raw:
            if (c.encodedOffset != c.decodedOffset || c.encodedSize != c.decodedSize) return false;
            break;
        case Wrapping::Pbzx: {
            // Chunks lie back to back after the 12-byte stream header: if the first takes 1000
            // bytes, the second must begin at 1012. Each encodedSize counts the chunk's own
            // header, so it must exceed that.
            const uint64_t begin = i == 0 ? 12 : chunks[i - 1].encodedOffset + chunks[i - 1].encodedSize;
            if (c.encodedOffset != begin || c.encodedSize <= kPbzxChunkHeader) return false;
            if (i + 1 < chunks.size() && c.decodedSize != table.chunkLimit) return false;
            if (c.encodedSize - kPbzxChunkHeader > pbzxStoredLimit(c.decodedSize)) return false;
            break;
        }
        case Wrapping::Gzip:
        case Wrapping::Zlib: {
            // The first span holds the header, from the stream's start; each later one
            // starts past the one before.
            if (c.encodedOffset != c.startConsumed || (i == 0 && c.startConsumed != 0)) return false;
            if (i > 0 && c.startConsumed <= chunks[i - 1].startConsumed) return false;
            // A span's input runs kInflateLookahead bytes past the next span's start, so
            // neighbouring ranges overlap; near the end it is cut to the source's size.
            const uint64_t expected = i + 1 < chunks.size()
                                          ? std::min(chunks[i + 1].startConsumed + kInflateLookahead, table.sourceSize)
                                          : table.sourceSize;
            // The next start has not had its own turn yet. One so large that the sum above wrapped
            // is refused here, before expected is used.
            if (i + 1 < chunks.size() && chunks[i + 1].startConsumed > table.sourceSize) return false;
            if (end != expected || c.encodedSize > kInflateEncodedSpanLimit) return false;
            break;
        }
        }
        if (i + 1 == chunks.size() && table.wrapping != Wrapping::Zlib && table.wrapping != Wrapping::Gzip &&
            end != table.sourceSize)
            return false;
    }
    return true;
}

}  // namespace

// Any wrapping but Gzip gives Zlib, so ask only for those two.
xar::Inflater::Format inflaterFormat(Wrapping wrapping) {
    return wrapping == Wrapping::Gzip ? xar::Inflater::Format::Gzip : xar::Inflater::Format::Zlib;
}

// The digest of bytes followed by more, as if they were one run, without joining them in memory.
ChunkDigest sha256(std::span<const uint8_t> bytes, std::span<const uint8_t> more) {
    ChunkDigest digest{};
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned int length = 0;
    const bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1 &&
                    EVP_DigestUpdate(context, more.data(), more.size()) == 1 &&
                    EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) throw std::bad_alloc();  // OpenSSL fails only for want of memory
    return digest;
}

std::vector<bool> keptStarts(const ChunkTable &table) {
    std::vector<bool> kept(table.chunks.size(), false);
    uint64_t last = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        const uint64_t at = table.chunks[i].startConsumed;
        // Measured from the last kept start, not the last span. With a spacing of 10, starts at 0,
        // 6, 11, 19 and 22 keep 0, 11 and 22. Starts must ascend, or the subtraction wraps.
        if (i > 0 && at - last < kStateSpacing) continue;
        kept[i] = true;
        last = at;
    }
    return kept;
}

size_t ChunkTable::chunkAt(uint64_t offset) const {
    // Finds the first chunk starting past offset and steps back one. With starts 0, 100, 100 and
    // 250, offset 100 gives chunk 2, skipping the empty span 1. The table must not be empty, and
    // an offset past the end gives the last chunk.
    auto it = std::upper_bound(chunks.begin(), chunks.end(), offset,
                               [](uint64_t o, const Chunk &c) { return o < c.decodedOffset; });
    return static_cast<size_t>(it - chunks.begin()) - 1;
}

std::vector<uint8_t> ChunkTable::serialize() const {
    Writer w;
    w.bytes({reinterpret_cast<const uint8_t *>(kMagic.data()), kMagic.size()});
    w.u8(static_cast<uint8_t>(wrapping));
    w.u64(sourceSize);
    w.u64(decodedSize);
    w.u64(chunkLimit);
    w.u64(chunks.size());
    // decodedOffset and startConsumed are left out: load() works them out again from the sizes and
    // encodedOffset.
    for (const Chunk &c : chunks) {
        w.u64(c.encodedOffset);
        w.u64(c.encodedSize);
        w.u64(c.decodedSize);
        w.bytes(c.digest);
    }
    // Against a form damaged on disk; each field is checked on its own as well.
    const ChunkDigest digest = sha256(w.out());
    w.bytes(digest);
    return std::move(w.out());
}

std::optional<ChunkTable> ChunkTable::load(std::span<const uint8_t> bytes, uint64_t size) {
    if (bytes.size() < kMagic.size() + sizeof(ChunkDigest)) return std::nullopt;
    const std::span<const uint8_t> body = bytes.first(bytes.size() - sizeof(ChunkDigest));
    const ChunkDigest digest = sha256(body);
    if (!std::equal(digest.begin(), digest.end(), bytes.end() - sizeof(ChunkDigest))) return std::nullopt;
    if (std::memcmp(body.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;

    Reader r(body.subspan(kMagic.size()));
    ChunkTable table;
    uint8_t wrapping = 0;
    uint64_t count = 0;
    if (!r.number(wrapping) || !r.number(table.sourceSize) || !r.number(table.decodedSize) ||
        !r.number(table.chunkLimit) || !r.number(count))
        return std::nullopt;
    // Checked before the cast, which relies on Pbzx having the greatest value.
    if (wrapping > static_cast<uint8_t>(Wrapping::Pbzx) || table.sourceSize != size) return std::nullopt;
    table.wrapping = static_cast<Wrapping>(wrapping);
    // Only pbzx has a limit that varies. Changing kRawChunkSize or kInflateSpanLimit makes load()
    // refuse tables saved with the former value.
    switch (table.wrapping) {
    case Wrapping::Raw:
        if (table.chunkLimit != kRawChunkSize) return std::nullopt;
        break;
    case Wrapping::Gzip:
    case Wrapping::Zlib:
        if (table.chunkLimit != kInflateSpanLimit) return std::nullopt;
        break;
    case Wrapping::Pbzx:
        if (table.chunkLimit < kPbzxChunkMinimum || table.chunkLimit > kPbzxChunkLimit) return std::nullopt;
        break;
    }
    // Keeps a false count from reserving huge memory: 560 bytes left, at 56 a record, allow 10
    // chunks. Dividing avoids a product that could wrap.
    if (count > r.left() / kChunkRecord) return std::nullopt;
    table.chunks.reserve(count);
    uint64_t decoded = 0;
    for (uint64_t i = 0; i < count; ++i) {
        Chunk c{};
        if (!r.number(c.encodedOffset) || !r.number(c.encodedSize) || !r.number(c.decodedSize) || !r.bytes(c.digest))
            return std::nullopt;
        // Only a gzip or zlib span may decode to nothing (a run of empty blocks, the trailer).
        if ((c.decodedSize == 0 && !inflated(table.wrapping)) || c.decodedSize > table.chunkLimit)
            return std::nullopt;
        if (inflated(table.wrapping)) c.startConsumed = c.encodedOffset;
        c.decodedOffset = decoded;
        decoded += c.decodedSize;  // cannot wrap: each is at most 64 MiB, and count is bounded by the bytes
        table.chunks.push_back(std::move(c));
    }
    if (r.left() != 0 || decoded != table.decodedSize || !encodedRangesHold(table)) return std::nullopt;
    return table;
}

}  // namespace payload
