// The decoded stream of a payload: every wrapping's indexing pass and reads, the on-disk
// form, what a changed source, a lying stream, a bad check or a cancel does, and the
// budget every stream of the process shares (and the pass's decoders within its memory).
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chunk_cache.h"
#include "chunk_codecs.h"
#include "chunk_table.h"
#include "codec/digest.h"
#include "decoded_stream.h"
#include "indexing_pass.h"
#include "stream_budget.h"
#include "support/fixtures.h"
#include "support/memory_source.h"
#include "support/pbzx_writer.h"

namespace {

using payload::DecodedStream;
using payload::Wrapping;
using testing_payload::MemorySource;
using testing_payload::pbzxChunk;
using testing_payload::pbzxHeader;
using testing_payload::withDictionary;
using testing_payload::writePbzx;
using testing_payload::xzStream;

// Text-like bytes that compress a little, with incompressible runs between.
std::string sampleBytes(size_t size, uint32_t seed = 7) {
    std::mt19937 random(seed);
    std::string out;
    out.reserve(size);
    const std::string words[] = {"usr/", "lib/", "Frameworks", ".dylib", "Contents/", "\n", "Info.plist", " "};
    while (out.size() < size) {
        if (random() % 16 == 0) {
            for (int i = 0; i < 200 && out.size() < size; ++i) out.push_back(static_cast<char>(random()));
        } else {
            out += words[random() % std::size(words)];
        }
    }
    out.resize(size);
    return out;
}

std::string gzipOf(const std::string &data) {
    testing_xar::TempDir dir;
    const std::string path = dir.write("data", data);
    EXPECT_EQ(testing_xar::run("gzip -1 -n " + testing_xar::shellQuote(path)), 0);
    return testing_xar::readFile(path + ".gz");
}

std::string zlibOf(const std::string &data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.data()),
                        data.size(), 1),
              Z_OK);
    out.resize(size);
    return out;
}

// Rewrites a gzip member's header (as gzip -n writes it: 10 bytes, no fields) with every
// optional field: FEXTRA, FNAME, FCOMMENT and the header's own CRC-16.
std::string withEveryHeaderField(const std::string &gzip) {
    std::string header = gzip.substr(0, 10);
    header[3] = 0x04 | 0x08 | 0x10 | 0x02;
    header += std::string("\x06\x00" "AB\x02\x00xy", 8);
    header += std::string("Payload\0", 8);
    header += std::string("made for a test\0", 16);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(header.data()), header.size());
    header.push_back(static_cast<char>(crc & 0xff));
    header.push_back(static_cast<char>(crc >> 8 & 0xff));
    return header + gzip.substr(10);
}

// A gzip member put together by hand: header (FCOMMENT when comment is not empty), empty
// stored blocks, data's raw deflate, CRC-32 and length.
std::string gzipByHand(const std::string &data, size_t emptyBlocks, const std::string &comment) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    if (!comment.empty()) {
        out[3] = 0x10;
        out += comment;
        out.push_back('\0');
    }
    for (size_t i = 0; i < emptyBlocks; ++i) out += std::string("\x00\x00\x00\xff\xff", 5);
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string deflated(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(deflated.data());
    z.avail_out = static_cast<uInt>(deflated.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    deflated.resize(z.total_out);
    deflateEnd(&z);
    out += deflated;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    for (uint32_t v : {static_cast<uint32_t>(crc), static_cast<uint32_t>(data.size())})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

std::string sha1Hex(const std::string &bytes) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (uint8_t b : digest) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

struct Indexed {
    std::unique_ptr<DecodedStream> stream;
    std::string sunk, why;
};

Indexed indexOf(const MemorySource &source, Wrapping wrapping, DecodedStream::PassOptions options = {}) {
    Indexed result;
    result.stream = DecodedStream::index(
        source, source.size(), wrapping, options,
        [&](std::span<const uint8_t> bytes) {
            result.sunk.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
            return true;
        },
        result.why);
    return result;
}

std::string readAt(DecodedStream &stream, uint64_t offset, size_t size, std::string &why) {
    std::string out(size, '\0');
    const int64_t n = stream.read(offset, {reinterpret_cast<uint8_t *>(out.data()), out.size()}, why);
    if (n < 0) return "<failed>";
    out.resize(static_cast<size_t>(n));
    return out;
}

// Reads at chunk boundaries (either side), the ends, and random places, each checked.
void expectReadsEqual(DecodedStream &stream, const std::string &data, uint64_t chunk, uint32_t seed = 1) {
    std::vector<std::pair<uint64_t, size_t>> reads = {{0, 1}, {0, 4096}, {data.size() - 1, 10}, {data.size(), 10}};
    for (uint64_t boundary = chunk; boundary < data.size(); boundary += chunk)
        reads.push_back({boundary - 3, 7});
    std::mt19937 random(seed);
    for (int i = 0; i < 40; ++i) reads.push_back({random() % data.size(), 1 + random() % (3 * chunk)});
    for (auto [offset, size] : reads) {
        std::string why;
        const std::string got = readAt(stream, offset, size, why);
        const std::string want = offset < data.size() ? data.substr(offset, size) : "";
        ASSERT_EQ(got.size(), want.size()) << "at " << offset << ": " << why;
        ASSERT_TRUE(got == want) << "bytes differ at " << offset;
    }
}

struct WrappedCase {
    const char *name;
    Wrapping wrapping;
    std::string data, encoded;
    uint64_t chunk;  // decoded bytes a chunk holds (about, for gzip and zlib)
};

const std::vector<WrappedCase> &wrappedCases() {
    static const std::vector<WrappedCase> cases = [] {
        const std::string small = sampleBytes(3u << 20), large = sampleBytes(21u << 20, 11);
        return std::vector<WrappedCase>{
            {"raw", Wrapping::Raw, large, large, 8u << 20},
            {"gzip", Wrapping::Gzip, large, gzipOf(large), 8u << 20},
            {"gzip with every header field", Wrapping::Gzip, small, withEveryHeaderField(gzipOf(small)), 8u << 20},
            {"zlib", Wrapping::Zlib, large, zlibOf(large), 8u << 20},
            {"pbzx, some chunks stored", Wrapping::Pbzx, small,
             writePbzx(small, 64u << 10, [](size_t i) { return i % 5 == 2; }), 64u << 10},
            {"pbzx of one short chunk", Wrapping::Pbzx, small.substr(0, 5000), writePbzx(small.substr(0, 5000), 1u << 20),
             1u << 20},
        };
    }();
    return cases;
}

// Each wrapped case as its pass indexed it, for check to look at.
void forEachIndexedCase(const std::function<void(const WrappedCase &, MemorySource &, Indexed &)> &check) {
    for (const WrappedCase &c : wrappedCases()) {
        SCOPED_TRACE(c.name);
        MemorySource source(c.encoded);
        Indexed indexed = indexOf(source, c.wrapping);
        ASSERT_TRUE(indexed.stream) << indexed.why;
        check(c, source, indexed);
    }
}

TEST(DecodedStreamTest, EveryWrappingDecodesToItsInputInThePassAndInReads) {
    for (const WrappedCase &c : wrappedCases()) {
        SCOPED_TRACE(c.name);
        const MemorySource source(c.encoded);
        Indexed indexed = indexOf(source, c.wrapping, {"sha1", sha1Hex(c.encoded), 4, nullptr});
        ASSERT_TRUE(indexed.stream) << indexed.why;
        EXPECT_EQ(indexed.stream->decodedSize(), c.data.size());
        EXPECT_TRUE(indexed.sunk == c.data);
        expectReadsEqual(*indexed.stream, c.data, c.chunk);
    }
}

TEST(DecodedStreamTest, ManyThreadsReadAtOnceAndGetTheInput) {
    forEachIndexedCase([](const WrappedCase &c, MemorySource &, Indexed &indexed) {
        std::atomic<int> wrong = 0;
        std::vector<std::thread> readers;
        for (uint32_t t = 0; t < 8; ++t) {
            readers.emplace_back([&, t] {
                std::mt19937 random(t);
                // Half the threads go forward (reading ahead), half jump about.
                uint64_t offset = t % 2 ? 0 : random() % c.data.size();
                for (int i = 0; i < 60; ++i) {
                    const size_t size = 1 + random() % (256u << 10);
                    std::string why;
                    if (readAt(*indexed.stream, offset, size, why) != c.data.substr(offset, size)) ++wrong;
                    offset = t % 2 ? (offset + size) % c.data.size() : random() % c.data.size();
                }
            });
        }
        for (std::thread &r : readers) r.join();
        EXPECT_EQ(wrong.load(), 0);
    });
}

TEST(DecodedStreamTest, ATableSavedAndLoadedReadsTheSame) {
    forEachIndexedCase([](const WrappedCase &c, MemorySource &source, Indexed &indexed) {
        const std::vector<uint8_t> saved = indexed.stream->serialize();
        indexed.stream.reset();
        std::unique_ptr<DecodedStream> loaded = DecodedStream::load(source, source.size(), saved);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->decodedSize(), c.data.size());
        EXPECT_EQ(loaded->serialize(), saved);
        expectReadsEqual(*loaded, c.data, c.chunk, 2);
    });
}

TEST(DecodedStreamTest, AGzipSpanEndsAtItsInputLimitTooSoThatAReadHoldsLittle) {
    const std::string data = sampleBytes(3u << 20, 12);
    const struct {
        const char *what;
        std::string gzip;
    } cases[] = {
        {"empty blocks", gzipByHand(data, (20u << 20) / 5, "")},
        {"empty blocks after a long comment", gzipByHand(data, (20u << 20) / 5, std::string(1000000, 'c'))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const MemorySource source(c.gzip);
        Indexed indexed = indexOf(source, Wrapping::Gzip);
        ASSERT_TRUE(indexed.stream) << indexed.why;
        EXPECT_TRUE(indexed.sunk == data);
        const std::vector<uint8_t> saved = indexed.stream->serialize();
        const std::optional<payload::ChunkTable> table = payload::ChunkTable::load(saved, source.size());
        ASSERT_TRUE(table);
        EXPECT_GE(table->chunks.size(), 2u);  // 20 MiB before any data: a span ends at 16 MiB of input
        for (const payload::Chunk &chunk : table->chunks) EXPECT_LE(chunk.encodedSize, payload::kInflateEncodedSpanLimit);
        std::unique_ptr<DecodedStream> loaded = DecodedStream::load(source, source.size(), saved);
        ASSERT_TRUE(loaded);
        expectReadsEqual(*loaded, data, 1u << 20, 4);
    }
}

// The form's fields, where serialize() puts them.
constexpr size_t kWrappingAt = 8, kSourceSizeAt = 9, kDecodedSizeAt = 17, kChunkLimitAt = 25, kCountAt = 33,
                 kFirstChunkAt = 41, kChunkRecord = 56;
constexpr size_t kEncodedOffset = 0, kEncodedSize = 8, kDecodedSize = 16;

void put64(std::vector<uint8_t> &form, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) form[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const std::vector<uint8_t> &form, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | form[at + i];
    return v;
}
// The form's own checksum made right again, so that load() has to find the lie in the fields.
void resign(std::vector<uint8_t> &form) {
    SHA256(form.data(), form.size() - 32, form.data() + form.size() - 32);
}
constexpr size_t kSecondChunkAt = kFirstChunkAt + kChunkRecord;

TEST(DecodedStreamTest, LoadRefusesEveryDamagedForm) {
    const std::string data = sampleBytes(20u << 20, 3);
    const MemorySource pbzx(writePbzx(data.substr(0, 1u << 20), 64u << 10)), gzip(gzipOf(data));
    const std::vector<uint8_t> pbzxForm = indexOf(pbzx, Wrapping::Pbzx).stream->serialize();
    const std::vector<uint8_t> gzipForm = indexOf(gzip, Wrapping::Gzip).stream->serialize();
    ASSERT_TRUE(DecodedStream::load(gzip, gzip.size(), gzipForm));

    const struct {
        const char *what;
        const MemorySource &source;
        const std::vector<uint8_t> &form;
        std::function<void(std::vector<uint8_t> &)> damage;
        bool resigned;
    } cases[] = {
        {"empty", pbzx, pbzxForm, [](auto &f) { f.clear(); }, false},
        {"cut short", pbzx, pbzxForm, [](auto &f) { f.resize(f.size() / 2); }, false},
        {"a byte changed", pbzx, pbzxForm, [](auto &f) { f[f.size() / 2] ^= 1; }, false},
        {"a byte more", gzip, gzipForm, [](auto &f) { f.push_back(0); }, false},
        {"another magic", pbzx, pbzxForm, [](auto &f) { f[0] = 'Q'; }, true},
        {"an unknown wrapping", pbzx, pbzxForm, [](auto &f) { f[kWrappingAt] = 9; }, true},
        {"another wrapping", pbzx, pbzxForm, [](auto &f) { f[kWrappingAt] = uint8_t(Wrapping::Raw); }, true},
        {"another source size", pbzx, pbzxForm, [](auto &f) { put64(f, kSourceSizeAt, get64(f, kSourceSizeAt) + 1); }, true},
        {"a decoded size that does not add up", pbzx, pbzxForm,
         [](auto &f) { put64(f, kDecodedSizeAt, get64(f, kDecodedSizeAt) - 1); }, true},
        {"chunk size 0", pbzx, pbzxForm, [](auto &f) { put64(f, kChunkLimitAt, 0); }, true},
        {"a chunk larger than the chunk size", pbzx, pbzxForm,
         [](auto &f) { put64(f, kFirstChunkAt + kDecodedSize, (64u << 10) + 1); }, true},
        {"a chunk of nothing", pbzx, pbzxForm, [](auto &f) { put64(f, kFirstChunkAt + kDecodedSize, 0); }, true},
        {"chunks not contiguous", pbzx, pbzxForm,
         [](auto &f) { put64(f, kFirstChunkAt + kEncodedOffset, get64(f, kFirstChunkAt + kEncodedOffset) + 1); }, true},
        {"a chunk past the end", pbzx, pbzxForm,
         [](auto &f) { put64(f, kFirstChunkAt + kEncodedSize, uint64_t(1) << 62); }, true},
        {"a huge count", pbzx, pbzxForm, [](auto &f) { put64(f, kCountAt, uint64_t(1) << 60); }, true},
        {"one chunk fewer", pbzx, pbzxForm, [](auto &f) { put64(f, kCountAt, get64(f, kCountAt) - 1); }, true},
        {"the form before inflater states left it", gzip, gzipForm, [](auto &f) { f[7] = '1'; }, true},
        {"the first span past the stream's start", gzip, gzipForm,
         [](auto &f) { put64(f, kFirstChunkAt + kEncodedOffset, 1); }, true},
        {"spans out of order", gzip, gzipForm, [](auto &f) { put64(f, kSecondChunkAt + kEncodedOffset, 0); }, true},
        {"a span's bytes short of the next one's start", gzip, gzipForm,
         [](auto &f) { put64(f, kFirstChunkAt + kEncodedSize, get64(f, kFirstChunkAt + kEncodedSize) - 65); }, true},
        {"a span larger than the span limit", gzip, gzipForm,
         [](auto &f) { put64(f, kFirstChunkAt + kDecodedSize, (9u << 20) + 1); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> form = c.form;
        c.damage(form);
        if (c.resigned && form.size() >= 32) resign(form);
        EXPECT_FALSE(DecodedStream::load(c.source, c.source.size(), form));
    }
    // Whatever the bytes: every cut and every byte changed, and noise.
    for (size_t cut = 0; cut < pbzxForm.size(); cut += 7)
        EXPECT_FALSE(DecodedStream::load(pbzx, pbzx.size(), std::span(pbzxForm).first(cut)));
    std::mt19937 random(5);
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> noise(random() % 600);
        for (uint8_t &b : noise) b = static_cast<uint8_t>(random());
        EXPECT_FALSE(DecodedStream::load(pbzx, pbzx.size(), noise));
    }
}

// A table read back holds no inflater state: a gzip or zlib span is decoded from the nearest
// state before it this process made, the first read of a fresh load being the hardest.
TEST(DecodedStreamTest, ALoadedGzipOrZlibStreamReadsTheSameWhereverItsFirstReadIs) {
    for (const WrappedCase &c : wrappedCases()) {
        if (c.wrapping != Wrapping::Gzip && c.wrapping != Wrapping::Zlib) continue;
        SCOPED_TRACE(c.name);
        const MemorySource source(c.encoded);
        const std::vector<uint8_t> saved = indexOf(source, c.wrapping).stream->serialize();
        const std::optional<payload::ChunkTable> table = payload::ChunkTable::load(saved, source.size());
        ASSERT_TRUE(table);
        for (const payload::Chunk &chunk : table->chunks) EXPECT_FALSE(chunk.start);
        const payload::Chunk &last = table->chunks.back();
        const struct {
            const char *what;
            uint64_t offset;
            size_t size;
        } firsts[] = {
            {"the first span", 1000, 5000},
            {"the last span", last.decodedOffset + 17, 4096},
            {"the last byte", c.data.size() - 1, 1},
            {"across the last span's start", std::max<uint64_t>(last.decodedOffset, 100) - 100, 200},
        };
        for (const auto &first : firsts) {
            SCOPED_TRACE(first.what);
            std::unique_ptr<DecodedStream> loaded = DecodedStream::load(source, source.size(), saved);
            ASSERT_TRUE(loaded);
            std::string why;
            const std::string got = readAt(*loaded, first.offset, first.size, why);
            ASSERT_EQ(got.size(), std::min<uint64_t>(first.size, c.data.size() - first.offset)) << why;
            EXPECT_TRUE(got == c.data.substr(first.offset, first.size));
            expectReadsEqual(*loaded, c.data, c.chunk, 3);
        }
    }
}

// A source that counts the bytes read from it.
class CountingSource final : public xar::ByteSource {
public:
    explicit CountingSource(const std::string &bytes) : source_(bytes) {}
    bool readAt(uint64_t offset, std::span<uint8_t> out) const override {
        read += out.size();
        return source_.readAt(offset, out);
    }
    uint64_t size() const { return source_.size(); }
    mutable std::atomic<uint64_t> read = 0;

private:
    MemorySource source_;
};

// Spans decoded from a table read back: a deep one first decodes those before it and keeps
// their states, so that the next ones in order read only their own bytes.
TEST(InflatedSpansTest, ADeepSpanSavesTheStatesBeforeItAndAWalkInOrderReadsEachSpanOnce) {
    for (const WrappedCase &c : wrappedCases()) {
        if (c.wrapping != Wrapping::Gzip && c.wrapping != Wrapping::Zlib) continue;
        SCOPED_TRACE(c.name);
        const CountingSource source(c.encoded);
        std::optional<payload::ChunkTable> table =
            payload::ChunkTable::load(indexOf(MemorySource(c.encoded), c.wrapping).stream->serialize(), source.size());
        ASSERT_TRUE(table);
        const size_t count = table->chunks.size();
        if (count < 3) continue;
        payload::InflatedSpans spans(source, *table, {}, nullptr);
        std::atomic<bool> cancel = false;
        std::string why;
        auto decoded = [&](size_t i) {
            const payload::Chunk &chunk = table->chunks[i];
            std::string out(chunk.decodedSize, '\0');
            EXPECT_TRUE(spans.decode(i, {reinterpret_cast<uint8_t *>(out.data()), out.size()}, cancel, why)) << why;
            return out == c.data.substr(chunk.decodedOffset, chunk.decodedSize);
        };
        EXPECT_TRUE(decoded(1));
        EXPECT_EQ(spans.statesKnown(), 2u);  // spans 1 and 2
        source.read = 0;
        for (size_t i = 2; i < count; ++i) EXPECT_TRUE(decoded(i));
        uint64_t own = 0;
        for (size_t i = 2; i < count; ++i) own += table->chunks[i].encodedSize;
        EXPECT_EQ(source.read.load(), own);
        EXPECT_EQ(spans.statesKnown(), count - 1);
        EXPECT_TRUE(decoded(0));
    }
}

// A zlib stream of size zeros at level 9: deflate's best, ~1000 to 1.
std::string zlibZeros(uint64_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    const std::string zeros(1u << 20, '\0');
    std::string out;
    char piece[1u << 16];
    for (uint64_t done = 0; done <= size; done += zeros.size()) {
        const bool last = done == size;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
        do {
            z.next_out = reinterpret_cast<Bytef *>(piece);
            z.avail_out = sizeof piece;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(piece, sizeof piece - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// 512 MiB of zeros in 520 KB: 64 spans of ~8 KB of input each. A state at each would be 3.4
// MB; they are kept ~96 KiB of input apart, and every span still reads right.
TEST(InflatedSpansTest, ABombOfZerosKeepsItsStatesAndTableBelowItsOwnSize) {
    const MemorySource source(zlibZeros(512u << 20));
    const DecodedStream::PassOptions options;
    const payload::Sink sink = [](std::span<const uint8_t> bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    };
    std::string why;
    std::optional<payload::ChunkTable> passed =
        payload::indexInflated({source, source.size(), options, sink, nullptr}, Wrapping::Zlib, why);
    ASSERT_TRUE(passed) << why;
    ASSERT_GE(passed->chunks.size(), 60u);
    uint64_t passStates = 0;
    for (const payload::Chunk &chunk : passed->chunks) passStates += chunk.start ? chunk.start->bytes.size() : 0;
    EXPECT_GT(passStates, 0u);
    EXPECT_LE(passStates, source.size());
    const std::vector<uint8_t> form = passed->serialize();
    EXPECT_LT(form.size(), source.size() / 64);

    const std::optional<payload::ChunkTable> loaded = payload::ChunkTable::load(form, source.size());
    ASSERT_TRUE(loaded);
    const std::vector<bool> kept = payload::keptStarts(*loaded);
    const size_t keptCount = static_cast<size_t>(std::count(kept.begin(), kept.end(), true));
    EXPECT_LT(keptCount, passed->chunks.size() / 8);
    payload::InflatedSpans spans(source, *loaded, {}, nullptr);
    std::atomic<bool> cancel = false;
    std::vector<uint8_t> out(payload::kInflateSpanLimit);
    // The last span first (from the stream's start), then all in order.
    ASSERT_TRUE(spans.decode(loaded->chunks.size() - 1, {out.data(), loaded->chunks.back().decodedSize}, cancel, why))
        << why;
    for (size_t i = 0; i < loaded->chunks.size(); ++i) {
        const uint64_t size = loaded->chunks[i].decodedSize;
        std::fill(out.begin(), out.end(), 1);
        ASSERT_TRUE(spans.decode(i, {out.data(), size}, cancel, why)) << i << ": " << why;
        ASSERT_TRUE(std::all_of(out.begin(), out.begin() + size, [](uint8_t b) { return b == 0; })) << i;
    }
    EXPECT_EQ(spans.statesKnown(), keptCount - 1);
    EXPECT_LE(spans.stateBytes(), source.size());
    EXPECT_LT(xar::Inflater::snapshotLimit(), payload::kStateSpacing);  // what the bound rests on
}

// Every byte of a gzip form changed in turn, its checksum made right: the form is refused,
// or its reads give the stream's bytes or fail; none crashes (the sanitizer build says).
TEST(DecodedStreamTest, AGzipFormWithAnyByteChangedLoadsAsNothingOrReadsRightOrFails) {
    const std::string data = sampleBytes(20u << 20, 8);
    for (Wrapping wrapping : {Wrapping::Gzip, Wrapping::Zlib}) {
        const MemorySource source(wrapping == Wrapping::Gzip ? gzipOf(data) : zlibOf(data));
        const std::vector<uint8_t> form = indexOf(source, wrapping).stream->serialize();
        std::vector<std::vector<uint8_t>> damaged;
        for (size_t at = 0; at + 32 < form.size(); ++at) {
            for (uint8_t flip : {0x01, 0x80}) {
                damaged.push_back(form);
                damaged.back()[at] ^= flip;
            }
        }
        // A span boundary moved, the sizes still adding up.
        std::vector<uint8_t> moved = form;
        put64(moved, kFirstChunkAt + kDecodedSize, get64(moved, kFirstChunkAt + kDecodedSize) - 1000);
        put64(moved, kSecondChunkAt + kDecodedSize, get64(moved, kSecondChunkAt + kDecodedSize) + 1000);
        damaged.push_back(moved);
        size_t loaded = 0;
        for (std::vector<uint8_t> &f : damaged) {
            resign(f);
            std::unique_ptr<DecodedStream> stream = DecodedStream::load(source, source.size(), f);
            if (!stream) continue;
            ++loaded;
            for (uint64_t offset : {uint64_t{0}, uint64_t{12u << 20}, uint64_t{(8u << 20) - 10}, data.size() - 5}) {
                std::string why;
                const std::string got = readAt(*stream, offset, 4096, why);
                if (got != "<failed>") {
                    EXPECT_TRUE(got == data.substr(offset, 4096)) << "at " << offset;
                }
            }
        }
        EXPECT_GE(loaded, 1u);  // at least the moved boundary
    }
}

TEST(DecodedStreamTest, AChangedSourceFailsTheChangedChunkOnly) {
    forEachIndexedCase([](const WrappedCase &c, MemorySource &source, Indexed &indexed) {
        const std::vector<uint8_t> saved = indexed.stream->serialize();
        // A byte in the middle of the encoded stream, decoded by some chunk in the middle.
        source.bytes[source.bytes.size() / 2] ^= 0x40;
        std::unique_ptr<DecodedStream> stream = DecodedStream::load(source, source.size(), saved);
        ASSERT_TRUE(stream);
        size_t failed = 0;
        for (uint64_t offset = 0; offset < c.data.size(); offset += c.chunk / 2) {
            std::string why;
            const std::string got = readAt(*stream, offset, 100, why);
            if (got == "<failed>") {
                ++failed;
                EXPECT_NE(why.find("changed since it was indexed"), std::string::npos) << why;
            } else {
                EXPECT_TRUE(got == c.data.substr(offset, 100)) << "at " << offset;
            }
        }
        // Two reads a chunk; a gzip span's hashed bytes reach a little into the next.
        const size_t chunks = (c.data.size() + c.chunk - 1) / c.chunk;
        if (chunks > 1) {
            EXPECT_GE(failed, 1u);
            EXPECT_LE(failed, 4u);
        } else {
            EXPECT_GE(failed, 1u);
        }
    });
}

// A source whose byte at changes once the first read holding it is done: an archive
// changed while it was indexed.
class ChangingSource final : public xar::ByteSource {
public:
    ChangingSource(std::string bytes, uint64_t at) : bytes_(std::move(bytes)), at_(at) {}
    bool readAt(uint64_t offset, std::span<uint8_t> out) const override {
        std::lock_guard lock(mutex_);
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        if (offset <= at_ && at_ - offset < out.size() && !changed_) {
            changed_ = true;
            bytes_[at_] ^= 0x10;
        }
        return true;
    }
    uint64_t size() const { return bytes_.size(); }

private:
    mutable std::mutex mutex_;
    mutable std::string bytes_;
    const uint64_t at_;
    mutable bool changed_ = false;
};

// The span digests are of the bytes the pass decoded, not of a second read: a span whose
// bytes changed under the pass, or after it, fails the reads that decode it, in the pass's
// stream and in one loaded from its table alike; none answers bytes other than those the
// pass saw.
TEST(DecodedStreamTest, ASpanWhoseBytesChangeDuringOrAfterThePassFailsItsDigest) {
    for (const WrappedCase &c : wrappedCases()) {
        if (c.wrapping != Wrapping::Gzip && c.wrapping != Wrapping::Zlib) continue;
        SCOPED_TRACE(c.name);
        const ChangingSource during(c.encoded, c.encoded.size() / 2);
        MemorySource after(c.encoded);
        Indexed duringPass;
        duringPass.stream = DecodedStream::index(
            during, during.size(), c.wrapping, {},
            [&](std::span<const uint8_t> bytes) {
                duringPass.sunk.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
                return true;
            },
            duringPass.why);
        ASSERT_TRUE(duringPass.stream) << duringPass.why;
        EXPECT_TRUE(duringPass.sunk == c.data);
        Indexed afterPass = indexOf(after, c.wrapping);
        ASSERT_TRUE(afterPass.stream);
        after.bytes[after.bytes.size() / 2] ^= 0x10;
        std::unique_ptr<DecodedStream> loaded = DecodedStream::load(during, during.size(), duringPass.stream->serialize());
        ASSERT_TRUE(loaded);
        const struct {
            const char *what;
            DecodedStream &stream;
        } streams[] = {
            {"changed during the pass", *duringPass.stream},
            {"changed during the pass, loaded", *loaded},
            {"changed after the pass", *afterPass.stream},
        };
        for (const auto &stream : streams) {
            SCOPED_TRACE(stream.what);
            // What a pass decoded and checked, kept in its store, is served as it was then;
            // a stream loaded from its table has only the changed bytes to decode.
            const bool kept = stream.stream.store() && stream.stream.store()->chunksHeld() > 0;
            size_t failed = 0, reads = 0;
            for (uint64_t offset = 0; offset < c.data.size(); offset += 1u << 20) {
                std::string why;
                ++reads;
                const std::string got = readAt(stream.stream, offset, 100, why);
                if (got == "<failed>") {
                    ++failed;
                    EXPECT_NE(why.find("changed since it was indexed"), std::string::npos) << why;
                } else {
                    EXPECT_TRUE(got == c.data.substr(offset, 100)) << "at " << offset;
                }
            }
            if (kept)
                EXPECT_LT(failed, reads);
            else
                EXPECT_GE(failed, 1u);
        }
    }
}

TEST(DecodedStreamTest, LyingPbzxStreamsAreRefusedWithTheChunkAtFault) {
    const std::string data = sampleBytes(3u << 16, 9);
    const std::string a = data.substr(0, 1u << 16), b = data.substr(1u << 16, 1u << 16);
    const std::string header = pbzxHeader(1u << 16), good = pbzxChunk(a.size(), xzStream(a));
    const struct {
        const char *what;
        std::string stream;
        const char *why;
    } cases[] = {
        {"stream header cut short", "pbzx\0\0\0", "header is cut short"},
        {"not pbzx of xz", "pbze" + header.substr(4) + good, "not a pbzx stream of xz"},
        {"chunk size 0", pbzxHeader(0) + good, "chunk size"},
        {"chunk size past 64 MiB", pbzxHeader(1ull << 40) + good, "chunk size"},
        {"chunk header cut short", header + good + pbzxChunk(b.size(), xzStream(b)).substr(0, 9),
         "chunk 1 of the pbzx stream: its header is cut short"},
        {"stored size past the end", header + good + pbzxChunk(b.size(), xzStream(b)).substr(0, 40),
         "chunk 1 of the pbzx stream: its"},
        {"decoded size larger than the chunk size", header + pbzxChunk((1u << 16) + 1, xzStream(a)),
         "chunk 0 of the pbzx stream says it decodes to 65537"},
        {"decoded size says more than it decodes to", header + good + pbzxChunk(b.size(), xzStream(b.substr(1))),
         "chunk 1 of the pbzx stream: it decodes to 65535 bytes"},
        {"decoded size says less than it decodes to", header + pbzxChunk(a.size() - 1, xzStream(a)),
         "chunk 0 of the pbzx stream: it decodes to more"},
        {"a chunk that is not xz", header + good + pbzxChunk(b.size(), std::string(5000, 'x')),
         "chunk 1 of the pbzx stream: it is not an xz stream"},
        {"a chunk of 0 bytes", header + good + pbzxChunk(0, ""), "chunk 1 of the pbzx stream says it decodes to 0"},
        {"a chunk storing nothing", header + pbzxChunk(a.size(), ""), "chunk 0 of the pbzx stream: 0 bytes"},
        {"an xz stream cut short", header + pbzxChunk(a.size(), xzStream(a).substr(0, 100)), "chunk 0 of the pbzx stream"},
        {"a short chunk before the last", header + pbzxChunk(100, xzStream(a.substr(0, 100))) + good,
         "chunk 0 of the pbzx stream holds fewer bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const MemorySource source(c.stream);
        Indexed indexed = indexOf(source, Wrapping::Pbzx);
        EXPECT_FALSE(indexed.stream);
        EXPECT_NE(indexed.why.find(c.why), std::string::npos) << indexed.why;
    }
}

TEST(DecodedStreamTest, GzipAndZlibStreamsFailingTheirChecksAreRefused) {
    const std::string data = sampleBytes(1u << 20, 4);
    const std::string gzip = gzipOf(data), zlib = zlibOf(data);
    auto flipped = [](std::string s, size_t fromEnd) {
        s[s.size() - fromEnd] ^= 1;
        return s;
    };
    std::string badHeaderCrc = withEveryHeaderField(gzip);
    badHeaderCrc[10 + 8 + 8 + 16] ^= 1;
    const struct {
        const char *what;
        Wrapping wrapping;
        std::string stream;
        const char *why;
    } cases[] = {
        {"gzip with a bad CRC-32", Wrapping::Gzip, flipped(gzip, 8), "fails its check"},
        {"gzip with a bad length", Wrapping::Gzip, flipped(gzip, 4), "fails its check"},
        {"gzip with a bad header CRC-16", Wrapping::Gzip, badHeaderCrc, "damaged"},
        {"gzip cut short", Wrapping::Gzip, gzip.substr(0, gzip.size() - 3), "cut short"},
        {"gzip with a comment past 1 MiB", Wrapping::Gzip, gzipByHand(data, 0, std::string(1100000, 'c')),
         "header is longer than 1 MiB"},
        {"gzip with bytes after it", Wrapping::Gzip, gzip + "x", "bytes follow"},
        {"zlib with a bad Adler-32", Wrapping::Zlib, flipped(zlib, 1), "fails its check"},
        {"zlib read as gzip", Wrapping::Gzip, zlib, "damaged"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const MemorySource source(c.stream);
        Indexed indexed = indexOf(source, c.wrapping);
        EXPECT_FALSE(indexed.stream);
        EXPECT_NE(indexed.why.find(c.why), std::string::npos) << indexed.why;
    }
}

TEST(DecodedStreamTest, TheWholeStreamMustHaveItsDigest) {
    for (const WrappedCase &c : wrappedCases()) {
        SCOPED_TRACE(c.name);
        const MemorySource source(c.encoded);
        std::string wrong = sha1Hex(c.encoded);
        wrong[0] = wrong[0] == '0' ? '1' : '0';
        Indexed indexed = indexOf(source, c.wrapping, {"sha1", wrong, 0, nullptr});
        EXPECT_FALSE(indexed.stream);
        EXPECT_NE(indexed.why.find("sha1 checksum"), std::string::npos) << indexed.why;
        EXPECT_FALSE(indexOf(source, c.wrapping, {"whirlpool", wrong, 0, nullptr}).stream);
    }
}

TEST(DecodedStreamTest, CancelEndsThePassAndEveryRead) {
    for (const WrappedCase &c : wrappedCases()) {
        SCOPED_TRACE(c.name);
        const MemorySource source(c.encoded);
        std::atomic<bool> cancel = false;
        std::string why;
        size_t calls = 0;
        auto stream = DecodedStream::index(source, source.size(), c.wrapping, {"", "", 2, &cancel},
                                           [&](std::span<const uint8_t>) {
                                               ++calls;
                                               cancel = true;
                                               return true;
                                           },
                                           why);
        EXPECT_FALSE(stream);
        EXPECT_EQ(why, "cancelled");
        // A sink that says stop ends the pass as well.
        stream = DecodedStream::index(source, source.size(), c.wrapping, {}, [](auto) { return false; }, why);
        EXPECT_FALSE(stream);

        Indexed indexed = indexOf(source, c.wrapping);
        ASSERT_TRUE(indexed.stream);
        std::vector<std::thread> readers;
        std::atomic<int> failed = 0;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                for (uint64_t offset = t * c.chunk / 3;; offset = (offset + c.chunk) % c.data.size()) {
                    std::string readWhy;
                    if (readAt(*indexed.stream, offset, 1000, readWhy) == "<failed>") {
                        if (readWhy == "cancelled") ++failed;
                        return;
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        indexed.stream->cancel();
        for (std::thread &r : readers) r.join();
        EXPECT_EQ(failed.load(), 4);
        EXPECT_EQ(readAt(*indexed.stream, 0, 10, why), "<failed>");
    }
}

// The cache alone, with a decode that counts its calls: chunks of 1 MiB, 4 MiB kept, two
// decoded ahead at once unless limits say otherwise.
struct CountingChunks {
    explicit CountingChunks(payload::StreamBudget &budget = payload::StreamBudget::process(),
                            payload::ChunkCache::Limits limits = {4u << 20, 2, 2})
        : budget(budget), limits(limits) {}
    payload::StreamBudget &budget;
    const payload::ChunkCache::Limits limits;
    std::atomic<int> decodes = 0;
    std::atomic<bool> slow = false;
    payload::ChunkCache cache{[this](size_t index, std::span<uint8_t> out, const std::atomic<bool> &cancel,
                                     std::string &why) {
                                  ++decodes;
                                  while (slow && !cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  if (cancel) {
                                      why = "cancelled";
                                      return false;
                                  }
                                  std::memset(out.data(), static_cast<int>(index), out.size());
                                  return true;
                              },
                              [](size_t) { return size_t{1} << 20; }, limits, budget};
    // Gets chunk index, answering whether it came decoded already.
    bool kept(size_t index) {
        const int before = decodes.load();
        std::string why;
        EXPECT_TRUE(cache.get(index, why)) << why;
        return decodes.load() == before;
    }
};

TEST(ChunkCacheTest, ReadersOfOneChunkWaitForOneDecode) {
    CountingChunks chunks;
    chunks.slow = true;
    std::vector<std::thread> readers;
    std::atomic<int> right = 0;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            std::string why;
            auto bytes = chunks.cache.get(3, why);
            if (bytes && bytes->data()[0] == 3) ++right;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    chunks.slow = false;
    for (std::thread &r : readers) r.join();
    EXPECT_EQ(right.load(), 8);
    EXPECT_EQ(chunks.decodes.load(), 1);
}

TEST(ChunkCacheTest, KeepsTheMostRecentWithinItsBytes) {
    CountingChunks chunks;
    std::string why;
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(chunks.cache.get(i, why));
    ASSERT_TRUE(chunks.cache.get(0, why));  // 0 is the most recent now
    ASSERT_TRUE(chunks.cache.get(4, why));  // 1 goes
    EXPECT_EQ(chunks.decodes.load(), 5);
    for (size_t i : {0, 2, 3, 4}) ASSERT_TRUE(chunks.cache.get(i, why));
    EXPECT_EQ(chunks.decodes.load(), 5);
    ASSERT_TRUE(chunks.cache.get(1, why));
    EXPECT_EQ(chunks.decodes.load(), 6);
}

// Two readers going forward, one far ahead of the other: the chunks decoded ahead of the
// first do not push out the one the second is reading in, which would make each of its
// reads decode it again.
TEST(ChunkCacheTest, AReadersChunkStaysWhileAnotherReadersChunksAreDecodedAhead) {
    CountingChunks chunks(payload::StreamBudget::process(), {4u << 20, 2, 4});
    ASSERT_FALSE(chunks.kept(0));
    ASSERT_FALSE(chunks.kept(10));
    for (size_t i : {11, 12, 13}) chunks.cache.ahead(i);
    for (int i = 0; i < 2000 && chunks.decodes.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(chunks.decodes.load(), 5);
    EXPECT_TRUE(chunks.kept(0));
    EXPECT_TRUE(chunks.kept(10));
}

TEST(ChunkCacheTest, DecodesAheadAndCancelEndsWaiters) {
    CountingChunks chunks;
    // Slow meanwhile, so that 7 and 8 are still asked for or decoding when 9 is asked.
    chunks.slow = true;
    chunks.cache.ahead(7);
    chunks.cache.ahead(8);
    chunks.cache.ahead(9);  // two workers, both busy or asked: dropped
    chunks.slow = false;
    std::string why;
    for (int i = 0; i < 1000 && chunks.decodes.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(chunks.cache.get(7, why));
    ASSERT_TRUE(chunks.cache.get(8, why));
    EXPECT_EQ(chunks.decodes.load(), 2);

    chunks.slow = true;
    std::thread reader([&] {
        std::string readWhy;
        EXPECT_FALSE(chunks.cache.get(20, readWhy));
        EXPECT_EQ(readWhy, "cancelled");
    });
    std::thread waiter([&] {
        std::string readWhy;
        EXPECT_FALSE(chunks.cache.get(20, readWhy));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    chunks.cache.cancel();
    reader.join();
    waiter.join();
    EXPECT_FALSE(chunks.cache.get(7, why));
}

constexpr uint64_t kMiB = 1u << 20;

// Chunks as large as a pbzx header may choose: asked for ahead, however far, no more are
// decoded and kept unread than the budget holds beside the two a reader is in, so that the
// chunks being decoded (which cannot give way) never take it past its bytes.
TEST(ChunkCacheTest, ChunksAskedAheadFitTheBudgetBesideTheTwoAReaderIsIn) {
    payload::StreamBudget budget({4 * kMiB, 8});
    CountingChunks chunks(budget, {64 * kMiB, 10, 14, 0, kMiB});
    EXPECT_EQ(payload::ChunkCache::fitted(chunks.limits, budget).aheadChunks, 2u);
    EXPECT_EQ(payload::ChunkCache::fitted(chunks.limits, budget).aheadWorkers, 2u);
    auto settle = [&](int decodes) {
        for (int i = 0; i < 2000 && chunks.decodes.load() < decodes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // and no more come
    };
    ASSERT_FALSE(chunks.kept(0));
    for (size_t round = 0; round < 2; ++round)  // the second finds two decoded, unread
        for (size_t i = 1; i <= 14; ++i) chunks.cache.ahead(i);
    settle(3);
    EXPECT_EQ(chunks.decodes.load(), 3);
    for (size_t at = 1; at <= 6; ++at) {
        EXPECT_TRUE(chunks.kept(at)) << at;
        for (size_t i = at + 1; i <= at + 14; ++i) chunks.cache.ahead(i);
        settle(static_cast<int>(at) + 3);
        EXPECT_EQ(chunks.decodes.load(), static_cast<int>(at) + 3) << at;
    }
    // Counted as its decode starts, a chunk takes the count past the bytes for as long as
    // the one read before it takes to give way.
    EXPECT_LE(budget.peakBytes(), 5 * kMiB);
    // A reader that gives up its run (7 and 8 decoded ahead, never read) and goes on far
    // from it still has its next chunks decoded ahead.
    ASSERT_FALSE(chunks.kept(30));
    for (size_t i = 31; i <= 44; ++i) chunks.cache.ahead(i);
    settle(12);
    EXPECT_EQ(chunks.decodes.load(), 12);
    EXPECT_TRUE(chunks.kept(31));
    EXPECT_TRUE(chunks.kept(32));
}

TEST(StreamBudgetTest, TheStreamUsedLeastRecentlyGivesWayItsUnreadChunksFirst) {
    payload::StreamBudget budget({4 * kMiB, 2});
    CountingChunks a(budget), b(budget);
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(a.kept(i));
    a.cache.ahead(9);  // decoded ahead, never read: 4 MiB held
    for (int i = 0; i < 1000 && budget.heldBytes() < 4 * kMiB; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (budget.aheadRunning() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(budget.heldBytes(), 4 * kMiB);

    EXPECT_FALSE(b.kept(0));  // a gives way: its unread 9 first
    EXPECT_EQ(budget.heldBytes(), 4 * kMiB);
    EXPECT_TRUE(a.kept(1));
    EXPECT_TRUE(a.kept(2));
    EXPECT_FALSE(b.kept(1));  // b was used last now: a gives way again, 0 its least recent
    EXPECT_FALSE(a.kept(0));  // and now b gives way, its 0 first
    EXPECT_TRUE(b.kept(1));
    EXPECT_FALSE(b.kept(0));
    EXPECT_FALSE(a.kept(9));
    EXPECT_LE(budget.heldBytes(), 4 * kMiB);
    EXPECT_LE(budget.peakBytes(), 5 * kMiB);  // one chunk being decoded past it
}

TEST(StreamBudgetTest, AStreamKeepsTheChunkItsReaderHoldsAndItsOwnWhenAloneOverTheBudget) {
    payload::StreamBudget budget({2 * kMiB, 0});
    CountingChunks a(budget), b(budget);
    std::string why;
    const auto held = a.cache.get(0, why);  // in a reader's hands
    ASSERT_TRUE(held);
    for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(b.kept(i));
    EXPECT_TRUE(a.kept(0));
    EXPECT_EQ(held->data()[0], 0);
    EXPECT_TRUE(b.kept(5));  // b's most recent stays however small the budget
    EXPECT_EQ(budget.heldBytes(), 2 * kMiB);
}

TEST(StreamBudgetTest, ChunksAreDecodedAheadAtOnceAsFarAsTheirDecodersFit) {
    // Decoders of 1 MiB beside their chunks, 2 MiB for them all: two of a stream at once,
    // and a stream with none running goes on however large its decoder.
    payload::StreamBudget budget({64 * kMiB, 8, 0, 2 * kMiB});
    CountingChunks a(budget, {64 * kMiB, 4, 4, 1 * kMiB}), b(budget, {64 * kMiB, 4, 4, 3 * kMiB});
    a.slow = b.slow = true;
    for (size_t i = 0; i < 4; ++i) a.cache.ahead(i);
    b.cache.ahead(0);
    b.cache.ahead(1);
    for (int i = 0; i < 2000 && budget.aheadRunning() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(budget.aheadRunning(), 3u);  // two of a's, one of b's
    a.slow = b.slow = false;
    for (int i = 0; i < 2000 && (a.decodes < 4 || b.decodes < 2 || budget.aheadRunning() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(a.kept(i));
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(b.kept(i));
    EXPECT_EQ(budget.peakAheadRunning(), 3u);
}

TEST(StreamBudgetTest, StreamsReadFromManyThreadsAtOnceStayWithinTheSharedBytesAndThreads) {
    // Four pbzx streams of 64 KiB chunks and 8 readers going forward through them: each
    // stream alone would keep 96 MiB and decode 10 ahead, the budget keeps 1 MiB and 3.
    constexpr uint64_t chunk = 64u << 10;
    const std::string data = sampleBytes(10u << 20, 3);
    const std::string pbzx = writePbzx(data, chunk);
    payload::StreamBudget budget({1 * kMiB, 3});
    std::vector<std::unique_ptr<MemorySource>> sources;
    std::vector<Indexed> streams;
    for (int s = 0; s < 4; ++s) {
        sources.push_back(std::make_unique<MemorySource>(pbzx));
        DecodedStream::PassOptions options;
        options.budget = &budget;
        streams.push_back(indexOf(*sources.back(), Wrapping::Pbzx, options));
        ASSERT_TRUE(streams.back().stream) << streams.back().why;
    }
    constexpr size_t readers = 8;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            DecodedStream &stream = *streams[t % streams.size()].stream;
            for (uint64_t offset = t * 4096; offset < data.size(); offset += 100000) {
                std::string why;
                if (readAt(stream, offset, 100000, why) != data.substr(offset, 100000)) ++wrong;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(budget.peakAheadRunning(), 0u);
    EXPECT_LE(budget.peakAheadRunning(), 3u);
    // Past the bytes only by chunks being decoded or copied from: one a reader, one a thread.
    EXPECT_LE(budget.peakBytes(), 1 * kMiB + (readers + 3) * chunk);

    // The first stream gave way to the others; it reads the same again, and gets room back.
    expectReadsEqual(*streams[0].stream, data, chunk);
    streams.clear();
    EXPECT_EQ(budget.heldBytes(), 0u);
}

// data's chunks, each an xz -1 stream.
std::vector<std::string> xzChunks(const std::string &data, uint64_t chunk) {
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size(); at += chunk) out.push_back(xzStream(data.substr(at, chunk)));
    return out;
}

// A pbzx stream of those chunks, those that large says given dictionary in their headers.
std::string pbzxWithDictionaries(const std::string &data, uint64_t chunk, const std::vector<std::string> &xz,
                                 const std::function<bool(size_t)> &large, uint32_t dictionary) {
    std::string out = testing_payload::pbzxHeader(chunk);
    for (size_t i = 0; i < xz.size(); ++i) {
        const uint64_t size = std::min<uint64_t>(chunk, data.size() - i * chunk);
        out += pbzxChunk(size, large(i) ? withDictionary(xz[i], dictionary) : xz[i]);
    }
    return out;
}

TEST(PbzxPassTest, DecodersOfLargerDictionariesAreFewerAndTheStreamReadsTheSame) {
    // A decoder keeps about its dictionary, up to the chunk size (past it nothing is
    // touched): xz -1's 1 MiB, xz -9's 64 MiB. With 4 MiB chunks in 25 MiB, four of the
    // first fit with a chunk each and one more, and two of the second.
    std::string data;  // a listing: quick to compress, and to decode
    for (size_t i = 0; data.size() < 20 * kMiB; ++i) data += "usr/lib/Frameworks/file-" + std::to_string(i) + ".dylib\n";
    data.resize(20 * kMiB);
    const std::map<uint64_t, std::vector<std::string>> xz = {{4 * kMiB, xzChunks(data, 4 * kMiB)},
                                                             {64u << 10, xzChunks(data, 64u << 10)}};
    struct Case {
        const char *name;
        uint64_t chunk;
        std::function<bool(size_t)> large;  // the chunks given xz -9's dictionary
        uint64_t memory;                    // what passes may hold
        unsigned decoders;                  // of 15 asked for
    };
    const Case cases[] = {
        {"xz -1", 4 * kMiB, [](size_t) { return false; }, 25 * kMiB, 4},
        {"xz -9", 4 * kMiB, [](size_t) { return true; }, 25 * kMiB, 2},
        {"xz -1 but one chunk of xz -9", 4 * kMiB, [](size_t i) { return i == 3; }, 25 * kMiB, 2},
        {"xz -9 in chunks of 64 KiB", 64u << 10, [](size_t) { return true; }, 544 * kMiB, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MemorySource source(pbzxWithDictionaries(data, c.chunk, xz.at(c.chunk), c.large, 64u << 20));
        DecodedStream::PassOptions::Decoders decoders;
        payload::StreamBudget budget({256 * kMiB, 12, c.memory});
        DecodedStream::PassOptions options;
        options.threads = 15;
        options.budget = &budget;
        options.decoders = &decoders;
        Indexed indexed = indexOf(source, Wrapping::Pbzx, options);
        ASSERT_TRUE(indexed.stream) << indexed.why;
        EXPECT_TRUE(indexed.sunk == data);
        EXPECT_EQ(decoders.count, c.decoders);
        EXPECT_GE(decoders.bytesEach, std::min<uint64_t>(c.chunk, 1 * kMiB));
        EXPECT_LE(decoders.bytesEach, c.chunk + (128u << 10));
        expectReadsEqual(*indexed.stream, data, c.chunk);
    }
}

TEST(PbzxPassTest, APassBesideAnotherGetsWhatThatOneLeft) {
    // Two passes of 4 MiB chunks of xz -1 in 25 MiB: the first takes it all (four workers),
    // the second, while the first's sink holds it, the least it goes on with (one).
    std::string data;
    for (size_t i = 0; data.size() < 20 * kMiB; ++i) data += "usr/share/doc/file-" + std::to_string(i) + "\n";
    data.resize(20 * kMiB);
    const MemorySource source(writePbzx(data, 4 * kMiB));
    payload::StreamBudget budget({256 * kMiB, 12, 25 * kMiB});
    std::atomic<bool> firstStarted = false, secondDone = false;
    DecodedStream::PassOptions::Decoders firstDecoders, secondDecoders;
    std::string firstSunk, why;
    std::thread first([&] {
        DecodedStream::PassOptions options;
        options.threads = 15;
        options.budget = &budget;
        options.decoders = &firstDecoders;
        std::string firstWhy;
        EXPECT_TRUE(DecodedStream::index(
            source, source.size(), Wrapping::Pbzx, options,
            [&](std::span<const uint8_t> bytes) {
                firstStarted = true;
                while (!secondDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                firstSunk.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
                return true;
            },
            firstWhy))
            << firstWhy;
    });
    while (!firstStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(budget.passBytesLeased(), 25 * kMiB);
    DecodedStream::PassOptions options;
    options.threads = 15;
    options.budget = &budget;
    options.decoders = &secondDecoders;
    Indexed second = indexOf(source, Wrapping::Pbzx, options);
    secondDone = true;
    first.join();
    ASSERT_TRUE(second.stream) << second.why;
    EXPECT_TRUE(second.sunk == data);
    EXPECT_TRUE(firstSunk == data);
    EXPECT_EQ(firstDecoders.count, 4u);
    EXPECT_EQ(secondDecoders.count, 1u);
    EXPECT_EQ(budget.passBytesLeased(), 0u);
}

TEST(PbzxPassTest, AChunkWhoseDecoderNeedsMoreThanADecoderMayHaveRefusesTheStream) {
    constexpr uint64_t chunk = 64u << 10;
    const std::string data = sampleBytes(8 * chunk, 6);
    const MemorySource source(
        pbzxWithDictionaries(data, chunk, xzChunks(data, chunk), [](size_t i) { return i == 3; }, 192u << 20));
    Indexed indexed = indexOf(source, Wrapping::Pbzx);
    EXPECT_FALSE(indexed.stream);
    EXPECT_EQ(indexed.why, "chunk 3 of the pbzx stream: it would need 192 MiB to decode, more than 80 MiB");
    EXPECT_TRUE(indexed.sunk.empty());  // refused before anything was decoded
}

// A pbzx stream whose chunk header reads otherwise on every look after the first (one of
// its two sizes one less): the table is made from the first look, the chunk decoded from
// a later one.
class SecondLookSource final : public xar::ByteSource {
public:
    SecondLookSource(std::string bytes, uint64_t field) : bytes_(std::move(bytes)), field_(field) {}
    bool readAt(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        // The field's last byte, when the read holds it.
        if (offset <= field_ + 7 && field_ + 7 < offset + out.size() && looks_++ > 0) --out[field_ + 7 - offset];
        return true;
    }
    uint64_t size() const { return bytes_.size(); }

private:
    const std::string bytes_;
    const uint64_t field_;
    mutable std::atomic<int> looks_ = 0;
};

TEST(PbzxPassTest, AChunkHeaderReadOtherwiseThanTheTableSaysFailsThePass) {
    constexpr uint64_t chunk = 64u << 10;
    const std::string data = sampleBytes(4 * chunk, 5);
    const std::string pbzx = writePbzx(data, chunk, [](size_t i) { return i == 2; });
    std::vector<uint64_t> headers;  // where each chunk's header starts
    for (uint64_t at = 12; at < pbzx.size();) {
        headers.push_back(at);
        uint64_t stored = 0;
        for (int i = 8; i < 16; ++i) stored = stored << 8 | static_cast<uint8_t>(pbzx[at + i]);
        at += 16 + stored;
    }
    ASSERT_EQ(headers.size(), 4u);
    ASSERT_EQ(pbzx.compare(headers[2] + 16, chunk, data, 2 * chunk, chunk), 0);  // stored
    const struct {
        const char *field;
        size_t index;
        uint64_t offset;  // in the header
    } cases[] = {
        {"a compressed chunk's decoded size", 1, 0},
        {"a compressed chunk's stored size", 1, 8},
        {"a stored chunk's decoded size", 2, 0},
        {"a stored chunk's stored size", 2, 8},
        {"the last chunk's stored size", 3, 8},
    };
    for (const auto &c : cases) {
        for (const bool digest : {false, true}) {
            SCOPED_TRACE(std::string(c.field) + (digest ? ", with the stream's sha1" : ""));
            const SecondLookSource source(pbzx, headers[c.index] + c.offset);
            DecodedStream::PassOptions options;
            if (digest) {
                options.digestName = "sha1";
                options.digestHex = sha1Hex(pbzx);
            }
            std::string why;
            EXPECT_FALSE(DecodedStream::index(
                source, source.size(), Wrapping::Pbzx, options, [](std::span<const uint8_t>) { return true; }, why));
            EXPECT_EQ(why, "chunk " + std::to_string(c.index) +
                               " of the pbzx stream: its header changed while the payload was read");
        }
    }
}

}  // namespace
