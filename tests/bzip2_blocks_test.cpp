// bzip2 entries decoded block by block: found by their magic at any bit, decoded alone (and
// ahead on helper threads), restarted at the blocks an earlier pass reached, streams one
// after another (read and extracted), and lying streams (a damaged block, a planted magic, a
// cut stream, a wrong combined CRC, a block larger than its level, bytes after the end) read
// and extract as failures, never as wrong bytes.
#include <gtest/gtest.h>
#include <xar/entry_reader.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "access/open_archive.h"
#include "access/restart_points.h"
#include "access/spill_file.h"
#include "codec/bzip2_blocks.h"
#include "support/archive_handle.h"
#include "support/memory_source.h"
#include "support/reader_fixtures.h"
#include "support/xar_writer.h"

using namespace testing_xar;
using testing_payload::MemorySource;
using xar::Bzip2BlockDecoder;
using xar::Bzip2Blocks;
using xar::EntryDecoder;
using xar::EntryReader;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr char kBlockMagic[] = "001100010100000101011001001001100101001101011001";
constexpr char kEndMagic[] = "000101110111001001000101001110000101000010010000";

// What Debian's bzip2 makes of bytes at this level (1: blocks of 100 kB).
std::string bzip2(const std::string &bytes, int level) {
    TempDir dir;
    const std::string in = dir.write("in", bytes);
    if (run("bzip2 -" + std::to_string(level) + " -c " + shellQuote(in) + " > " + shellQuote(in + ".bz2")) != 0)
        throw std::runtime_error("bzip2 failed");
    return readFile(in + ".bz2");
}

// The bytes as a text of '0' and '1', first bit first, and back (padded with zeros).
std::string bitsOf(const std::string &bytes) {
    std::string bits;
    bits.reserve(bytes.size() * 8);
    for (const char c : bytes)
        for (int i = 7; i >= 0; --i) bits += (static_cast<unsigned char>(c) >> i & 1) ? '1' : '0';
    return bits;
}
std::string bytesOf(std::string bits) {
    bits.resize((bits.size() + 7) / 8 * 8, '0');
    std::string bytes(bits.size() / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') bytes[i / 8] = static_cast<char>(bytes[i / 8] | 1 << (7 - i % 8));
    return bytes;
}

// Every place the text of bits has the pattern.
std::vector<size_t> placesOf(const std::string &bits, const std::string &pattern) {
    std::vector<size_t> found;
    for (size_t at = bits.find(pattern); at != std::string::npos; at = bits.find(pattern, at + 1)) found.push_back(at);
    return found;
}

struct Decoded {
    std::string bytes;
    EntryDecoder::Step last;
    std::vector<xar::Bzip2Point> points;
};

// Decodes from where the decoder stands to the end, noting each block it passes.
Decoded decodeToEnd(Bzip2BlockDecoder &decoder) {
    Decoded out{"", EntryDecoder::Step::Ok, {}};
    std::string room(300 * 1024, '\0');
    while (out.last == EntryDecoder::Step::Ok) {
        std::span<uint8_t> span(reinterpret_cast<uint8_t *>(room.data()), room.size());
        out.last = decoder.decode(span);
        out.bytes.append(room.data(), room.size() - span.size());
        if (const auto &block = decoder.lastBlock(); block && (out.points.empty() || out.points.back().bit != block->bit))
            out.points.push_back(*block);
    }
    return out;
}

// Places for helper threads, counted.
class CountedHelpers final : public xar::DecodeHelpers {
public:
    explicit CountedHelpers(int places) : free(places) {}
    bool take() override {
        if (free.fetch_sub(1) > 0) {
            ++taken;
            return true;
        }
        free.fetch_add(1);
        return false;
    }
    void give() override {
        ++given;
        free.fetch_add(1);
    }
    std::atomic<int> free, taken = 0, given = 0;
};

Decoded decodeAll(const std::string &stream, const xar::Bzip2Point *from = nullptr,
                  xar::DecodeHelpers *helpers = nullptr) {
    MemorySource source(stream);
    Bzip2BlockDecoder decoder(source, 0, stream.size(), helpers);
    decoder.startAt(from);
    return decodeToEnd(decoder);
}

// Bytes whose every block's table of the byte values used holds the 48 bits of the block
// magic: a false boundary inside each block, right after its header.
std::string bytesWhoseTableIsTheMagic(size_t size) {
    std::vector<char> values;
    const uint16_t groups[] = {0x3141, 0x5926, 0x5359};  // the magic, in three groups of 16 values
    for (int g = 0; g < 3; ++g)
        for (int i = 0; i < 16; ++i)
            if (groups[g] >> (15 - i) & 1) values.push_back(static_cast<char>(16 * g + i));
    std::mt19937 random(5);
    // No value twice in a row: a run of four would bring its count byte into the table.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        do bytes[i] = values[random() % values.size()];
        while (i > 0 && bytes[i] == bytes[i - 1]);
    return bytes;
}

}  // namespace

TEST(Bzip2Magic, IsFoundAtEveryBitAndOnlyWhole) {
    for (const char *magic : {kBlockMagic, kEndMagic})
        for (size_t at = 0; at < 20; ++at) {
            SCOPED_TRACE(at);
            const std::string bits = std::string(at, '0') + magic + std::string(30, '0');
            const std::string bytes = bytesOf(bits);
            std::span<const uint8_t> span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            EXPECT_EQ(xar::findBzip2Magic(span, 0, bytes.size() * 8), at);
            EXPECT_EQ(xar::findBzip2Magic(span, at, bytes.size() * 8), at);
            EXPECT_EQ(xar::findBzip2Magic(span, at + 1, bytes.size() * 8), std::nullopt);
            EXPECT_EQ(xar::findBzip2Magic(span, 0, at + 47), std::nullopt) << "cut by the end";
        }
}

// Streams as bzip2 writes them: one block or many, every level, several streams in a row.
TEST(Bzip2BlockDecoder, DecodesWhatBzip2WroteAndRestartsAtEveryBlock) {
    struct Case {
        const char *what;
        std::string content;
        std::string stream;
    };
    const std::string varied = variedBytes(2 * kMiB + 777, 3);
    const std::string runs(3 * kMiB, 'z');  // a block at level 1 holds up to 5 MB of a run: one block
    const std::string bigRuns = std::string(9 * kMiB, 'q') + varied.substr(0, 500 * 1000) + std::string(6 * kMiB, 'r');
    const std::string second = variedBytes(300 * 1024 + 5, 4);
    const std::vector<Case> cases = {
        {"level 1, many blocks", varied, bzip2(varied, 1)},
        {"level 9", varied, bzip2(varied, 9)},
        {"one byte", "x", bzip2("x", 1)},
        {"a long run", runs, bzip2(runs, 1)},
        {"runs longer than a helper holds", bigRuns, bzip2(bigRuns, 1)},
        {"three streams of two levels", varied + second + "y", bzip2(varied, 1) + bzip2(second, 9) + bzip2("y", 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t blocks = placesOf(bitsOf(c.stream), kBlockMagic).size();
        const Decoded whole = decodeAll(c.stream);
        EXPECT_EQ(whole.last, EntryDecoder::Step::End);
        EXPECT_TRUE(whole.bytes == c.content);
        EXPECT_EQ(whole.points.size(), blocks) << "every block";
        for (const xar::Bzip2Point &point : whole.points) {
            const Decoded rest = decodeAll(c.stream, &point);
            EXPECT_EQ(rest.last, EntryDecoder::Step::End) << "from " << point.decodedAt;
            EXPECT_TRUE(rest.bytes == c.content.substr(point.decodedAt)) << "from " << point.decodedAt;
        }
        // With helpers decoding ahead: the same bytes and blocks, and every place given back.
        CountedHelpers helpers(3);
        const Decoded ahead = decodeAll(c.stream, nullptr, &helpers);
        EXPECT_EQ(ahead.last, EntryDecoder::Step::End);
        EXPECT_TRUE(ahead.bytes == c.content);
        EXPECT_EQ(ahead.points.size(), blocks);
        if (blocks > 4) {
            EXPECT_GT(helpers.taken, 0);
        }
        EXPECT_EQ(helpers.given, helpers.taken);
    }
}

TEST(Bzip2BlockDecoder, JoinsAFalseBoundaryWithTheNext) {
    const std::string content = bytesWhoseTableIsTheMagic(250 * 1000);
    const std::string stream = bzip2(content, 1);
    const std::string bits = bitsOf(stream);
    const std::vector<size_t> magics = placesOf(bits, kBlockMagic);
    // Each block's own magic, and the one its table makes 121 bits after it.
    ASSERT_GE(magics.size(), 6u);
    EXPECT_EQ(magics[1], magics[0] + 121);
    for (const int places : {0, 3}) {
        CountedHelpers helpers(places);
        const Decoded decoded = decodeAll(stream, nullptr, &helpers);
        EXPECT_EQ(decoded.last, EntryDecoder::Step::End);
        EXPECT_TRUE(decoded.bytes == content);
        EXPECT_EQ(decoded.points.size(), magics.size() / 2);
    }
}

namespace {

// A lying stream, made from a good one of several blocks and streams.
struct Lie {
    const char *what;
    std::string (*make)(const std::string &stream);
};

std::string flipABitInAMiddleBlock(const std::string &stream) {
    std::string bits = bitsOf(stream);
    const std::vector<size_t> blocks = placesOf(bits, kBlockMagic);
    const size_t at = (blocks[blocks.size() / 2] + blocks[blocks.size() / 2 + 1]) / 2;
    bits[at] = bits[at] == '0' ? '1' : '0';
    return bytesOf(bits);
}
std::string plantAMagicAtABoundary(const std::string &stream) {
    std::string bits = bitsOf(stream);
    const std::vector<size_t> blocks = placesOf(bits, kBlockMagic);
    // A block magic, a CRC and a few bits of nothing, before a real block.
    bits.insert(blocks[blocks.size() / 2], std::string(kBlockMagic) + std::string(32, '1') + "0110");
    return bytesOf(bits);
}
std::string cutInTheLastBlock(const std::string &stream) { return stream.substr(0, stream.size() - 2000); }
std::string dropTheEndOfStream(const std::string &stream) {
    std::string bits = bitsOf(stream);
    bits.resize(placesOf(bits, kEndMagic).back());
    return bytesOf(bits);
}
std::string wrongCombinedCrc(const std::string &stream) {
    std::string bits = bitsOf(stream);
    const size_t at = placesOf(bits, kEndMagic).back() + 48 + 5;
    bits[at] = bits[at] == '0' ? '1' : '0';
    return bytesOf(bits);
}
std::string aLevelTooSmallForItsBlocks(const std::string &stream) {
    std::string lied = stream;
    lied[3] = '1';  // blocks of 900 kB said to be of 100 kB
    return lied;
}
std::string bytesAfterTheLastStream(const std::string &stream) { return stream + "BZh9 and then not a stream"; }
std::string wrongCrcOfABlock(const std::string &stream) {
    std::string bits = bitsOf(stream);
    const size_t at = placesOf(bits, kBlockMagic)[2] + 48 + 7;
    bits[at] = bits[at] == '0' ? '1' : '0';
    return bytesOf(bits);
}

}  // namespace

// An archive whose entry "big" is this bzip2 stream, and a reader of it.
struct Bzip2Entry {
    Bzip2Entry(const std::string &content, const std::string &stream, const std::string &checksum)
        : writer(checksum),
          archive(dir, writer.build(fileXml("big", "file", writer.encodedData(content, stream, "application/x-bzip2")))) {
        std::string why;
        if (archive) reader = EntryReader::open(archive.get(), archive.entry("big"), why);
    }
    TempDir dir;
    XarWriter writer;
    OpenArchive archive;
    std::shared_ptr<EntryReader> reader;
};

// Through the entry reader, with no checksum in the archive that could catch it first: every
// byte served is right, and the damage itself reads as EIO.
TEST(Bzip2Entries, LyingStreamsFailWhereTheyLieAndServeNothingWrong) {
    const std::string content = variedBytes(1 * kMiB + 99, 11);
    const std::string good = bzip2(content.substr(0, 600 * 1000), 1) + bzip2(content.substr(600 * 1000), 9);
    const std::vector<Lie> lies = {
        {"a flipped bit in a block", flipABitInAMiddleBlock},
        {"a wrong block CRC", wrongCrcOfABlock},
        {"a false magic at a boundary", plantAMagicAtABoundary},
        {"cut in the last block", cutInTheLastBlock},
        {"no end of stream", dropTheEndOfStream},
        {"a wrong combined CRC", wrongCombinedCrc},
        {"a level too small for its blocks", aLevelTooSmallForItsBlocks},
        {"bytes after the last stream", bytesAfterTheLastStream},
    };
    for (const Lie &lie : lies) {
        SCOPED_TRACE(lie.what);
        const bool lastStream = lie.make == cutInTheLastBlock || lie.make == dropTheEndOfStream ||
                                lie.make == wrongCombinedCrc || lie.make == bytesAfterTheLastStream;
        // The level lie is of a level 9 stream alone.
        const std::string stream = lie.make == aLevelTooSmallForItsBlocks ? lie.make(bzip2(content, 9)) : lie.make(good);
        const Bzip2Entry entry(content, stream, "none");
        ASSERT_TRUE(entry.reader);
        EntryReader &reader = *entry.reader;
        bool failed = false;
        uint64_t served = 0;
        for (uint64_t at = 0; at < content.size() && !failed; at += 64 * 1024) {
            const auto got = readAt(reader, at, 64 * 1024);
            if (!got) failed = true;
            else if (*got != content.substr(at, 64 * 1024)) ADD_FAILURE() << "wrong bytes at " << at;
            else served = at + got->size();
        }
        EXPECT_TRUE(failed);
        if (lastStream) {
            EXPECT_GE(served, 600u * 1000 / (64 * 1024) * (64 * 1024)) << "the first stream is whole";
        }
        EXPECT_EQ(entry.archive.extract(entry.archive.entry("big")), std::nullopt) << "nor is it extracted";
        // The codec alone agrees, with helpers decoding ahead or without.
        for (const int places : {0, 3}) {
            CountedHelpers helpers(places);
            const Decoded decoded = decodeAll(stream, nullptr, &helpers);
            EXPECT_EQ(decoded.last, EntryDecoder::Step::Corrupt);
            EXPECT_TRUE(decoded.bytes == content.substr(0, decoded.bytes.size()));
        }
    }
}

// A multi-block entry as bsdtar writes it: reads at many offsets from many threads, each
// restarting at a block below it once a pass has reached there, never from the start
// again. No read restarts 8 MiB below its offset in an entry this small, so no spill file
// is made: those reads stay block restarts (spill_test.cpp has the large entry's file).
TEST(Bzip2Entries, RandomReadsFromManyThreadsRestartAtBlocks) {
    const std::string content = variedBytes(6 * kMiB + 12345, 21);
    TempDir dir;
    const std::string path = bsdtarArchive(dir, "bzip2,xar:compression-level=1", {{"big", content}});
    OpenArchive archive(path);
    ASSERT_TRUE(archive);
    std::string why;
    auto reader = EntryReader::open(archive.get(), archive.entry("big"), why);
    ASSERT_TRUE(reader) << why;
    Bzip2Blocks::Counters &counters = Bzip2Blocks::counters();
    const uint64_t spills = xar::SpillFile::counters().made;

    // Near the end first: every block before it is known from then on.
    EXPECT_EQ(readAt(*reader, content.size() - 5000, 5000), content.substr(content.size() - 5000));
    const uint64_t fromStart = counters.atStart, atBlock = counters.atBlock;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t + 1);
            for (int i = 0; i < 40; ++i) {
                const uint64_t offset = random() % content.size();
                const size_t length = 1 + random() % (i % 4 ? 64 * 1024 : kMiB);
                const auto got = readAt(*reader, offset, length);
                if (!got || *got != content.substr(offset, length)) ++wrong;
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(reader->failure(), EntryReader::Failure::None);
    EXPECT_GT(counters.atBlock, atBlock) << "restarts at blocks";
    EXPECT_EQ(counters.atStart, fromStart) << "none from the start";
    EXPECT_EQ(xar::SpillFile::counters().made, spills);
    EXPECT_EQ(readAt(*reader, 0, content.size()), content);
}

// Streams one after another (as parallel compressors write them), the archive's checksums
// checked too.
TEST(Bzip2Entries, ConcatenatedStreamsReadInAnyOrder) {
    const std::string content = variedBytes(3 * kMiB + 5, 22);
    std::string stream;
    for (size_t at = 0; at < content.size(); at += 900 * 1000) stream += bzip2(content.substr(at, 900 * 1000), 9);
    const Bzip2Entry entry(content, stream, "sha1");
    ASSERT_TRUE(entry.reader);
    EntryReader &reader = *entry.reader;
    for (const uint64_t at : {uint64_t{2 * kMiB}, uint64_t{100}, uint64_t{3 * kMiB}, uint64_t{899999}, uint64_t{0}})
        EXPECT_EQ(readAt(reader, at, 200 * 1000), content.substr(at, 200 * 1000)) << at;
    EXPECT_EQ(readAt(reader, 0, content.size()), content);
    EXPECT_EQ(reader.failure(), EntryReader::Failure::None);
    // And extracted whole.
    EXPECT_EQ(entry.archive.extract(entry.archive.entry("big")), content);
}
