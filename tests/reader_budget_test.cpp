// The budget that every entry reader of the process shares: past it the least recently used
// gives way (an idle cursor of another entry, the checkpoints of another entry), a decoder
// that would need more memory than one may have fails with its reason, and everything is
// given back when the readers go.
#include <gtest/gtest.h>
#include <xar/entry_reader.h>

#include <lzma.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "access/cursor_pool.h"
#include "access/integrity_frontier.h"
#include "access/open_archive.h"
#include "access/reader_budget.h"
#include "access/restart_points.h"
#include "toc/data_element.h"
#include "support/archive_handle.h"
#include "support/reader_fixtures.h"
#include "support/xar_writer.h"

using namespace testing_xar;
using xar::EntryReader;
using xar::ReaderBudget;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// A holder whose one cursor is idle or busy, as the test says.
struct FakeHolder final : xar::CursorHolder {
    FakeHolder(uint64_t used, bool idle) : idle(idle) {
        lastUse = used;
        held = 1;
    }
    std::optional<xar::MappedBuffer> yieldIdleCursor() override {
        if (!idle || held == 0) return std::nullopt;
        held = 0;
        return xar::MappedBuffer(4096);
    }
    bool idle;
};

TEST(ReaderBudget, TheLeastRecentlyUsedIdleCursorOfAnotherHolderGivesWay) {
    ReaderBudget budget({3, 0, 0, 0});
    FakeHolder recent(50, true), oldest(10, true), busy(1, false), taker(5, true);
    for (xar::CursorHolder *holder : {static_cast<xar::CursorHolder *>(&recent), static_cast<xar::CursorHolder *>(&oldest),
                                      static_cast<xar::CursorHolder *>(&busy), static_cast<xar::CursorHolder *>(&taker)})
        budget.join(*holder);
    // Free places first, then none.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.takeFreeCursor());
    EXPECT_FALSE(budget.takeFreeCursor());
    // By age of last use, never a busy cursor, never the taker's own.
    struct Step {
        const FakeHolder *gives;
    };
    for (const Step step : {Step{&oldest}, Step{&recent}, Step{nullptr}}) {
        const std::optional<xar::MappedBuffer> window = budget.takeOverCursor(taker);
        if (!step.gives) {
            EXPECT_FALSE(window);
            continue;
        }
        ASSERT_TRUE(window);
        EXPECT_EQ(window->size(), 4096u);
        EXPECT_EQ(step.gives->held.load(), 0u);
    }
    EXPECT_EQ(busy.held.load(), 1u);
    EXPECT_EQ(taker.held.load(), 1u);
    // A place given back serves a takeover without taking anything.
    budget.returnCursor();
    const std::optional<xar::MappedBuffer> freed = budget.takeOverCursor(taker);
    ASSERT_TRUE(freed);
    EXPECT_TRUE(freed->empty());
    for (xar::CursorHolder *holder : {static_cast<xar::CursorHolder *>(&recent), static_cast<xar::CursorHolder *>(&oldest),
                                      static_cast<xar::CursorHolder *>(&busy), static_cast<xar::CursorHolder *>(&taker)})
        budget.leave(*holder);
}

// The reading parts of one x-gzip entry, on a budget of the test's own.
struct EntryParts {
    EntryParts(const OpenArchive &archive, const std::string &path, ReaderBudget &budget) {
        std::string why;
        xar_file_t entry = archive.entry(path);
        data = xar::readDataElement(*archive.get(), *entry, entry->props.child(-1, xar::Toc::kData), why);
        EXPECT_TRUE(data) << why;
        frontier = std::make_unique<xar::IntegrityFrontier>(*archive.get(), *data, budget);
        points = std::make_unique<xar::InflateCheckpoints>(*archive.get(), *data, budget);
        cursors = std::make_unique<xar::CursorPool>(*points, data->size, *frontier, cancelled, budget);
    }
    std::optional<std::string> read(uint64_t offset, size_t length) {
        std::string out(length, '\0');
        if (cursors->read(offset, offset + length, reinterpret_cast<uint8_t *>(out.data())) !=
            xar::CursorPool::Result::Ok)
            return std::nullopt;
        return out;
    }

    std::optional<xar::DataElement> data;
    std::atomic<bool> cancelled = false;
    std::unique_ptr<xar::IntegrityFrontier> frontier;
    std::unique_ptr<xar::InflateCheckpoints> points;
    std::unique_ptr<xar::CursorPool> cursors;
};

TEST(ReaderBudget, CursorsOfManyEntriesStayWithinItAndReadTheRightBytes) {
    TempDir dir;
    XarWriter writer;
    std::vector<std::string> contents;
    std::string toc;
    for (int i = 0; i < 3; ++i) {
        contents.push_back(variedBytes(3 * kMiB + 100 * i, 20 + i));
        toc += fileXml("f" + std::to_string(i), "file", writer.data(contents.back(), Encoding::Gzip));
    }
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);
    ReaderBudget budget({2, 64 * kMiB, 2, 2});
    std::vector<std::unique_ptr<EntryParts>> entries;
    for (int i = 0; i < 3; ++i) entries.push_back(std::make_unique<EntryParts>(archive, "f" + std::to_string(i), budget));
    auto check = [&](int i, uint64_t offset, size_t length) {
        const auto got = entries[i]->read(offset, length);
        ASSERT_TRUE(got) << "f" << i << " at " << offset;
        EXPECT_TRUE(*got == contents[i].substr(offset, length)) << "f" << i << " at " << offset;
    };
    check(0, 0, 1000);
    check(1, 0, 1000);
    EXPECT_EQ(budget.freeCursors(), 0u);
    // The third entry takes over the cursor used least recently: the first one's.
    check(2, 2 * kMiB, 1000);
    EXPECT_EQ(entries[0]->cursors->held.load(), 0u);
    EXPECT_EQ(entries[1]->cursors->held.load(), 1u);
    EXPECT_EQ(entries[2]->cursors->held.load(), 1u);
    // Taken back and forth at random, every read still gives the entry's bytes.
    std::mt19937_64 random(7);
    for (int n = 0; n < 60; ++n) {
        const int i = static_cast<int>(random() % 3);
        check(i, random() % (contents[i].size() - 70000), 1 + random() % 70000);
    }
    EXPECT_LE(entries[0]->cursors->held + entries[1]->cursors->held + entries[2]->cursors->held, 2u);
    // From several threads at once, too: a reader with no cursor waits for one.
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 own(t);
            for (int n = 0; n < 20; ++n) check(t % 3, own() % (contents[t % 3].size() - 300000), 300000);
        });
    for (std::thread &t : threads) t.join();
    entries.clear();
    EXPECT_EQ(budget.freeCursors(), 2u);
}

TEST(ReaderBudget, CheckpointsOfTheEntryUsedLeastRecentlyGoFirst) {
    TempDir dir;
    XarWriter writer;
    const std::string content = variedBytes(9 * kMiB + 4321, 8);
    OpenArchive archive(dir, writer.build(fileXml("a", "file", writer.data(content, Encoding::Gzip)) +
                                          fileXml("b", "file", writer.data(content, Encoding::Gzip))));
    ASSERT_TRUE(archive);
    // Room for about six checkpoints (each is some 40 to 60 KiB).
    ReaderBudget budget({4, 330 * 1024, 2, 2});
    EntryParts a(archive, "a", budget), b(archive, "b", budget);
    struct Pass {
        EntryParts *reads;
        EntryParts *dropped;  // whose checkpoints are gone after it
    };
    for (const Pass pass : {Pass{&a, nullptr}, Pass{&b, &a}, Pass{&a, &b}}) {
        // Read to the end, then at each MiB going back (no sequential reader, for whom a
        // cursor would decode ahead after the pass): from a checkpoint where one is kept.
        ASSERT_TRUE(pass.reads->read(content.size() - 10, 10));
        for (uint64_t at = content.size() / kMiB * kMiB; at > 0; at -= kMiB) {
            const auto got = pass.reads->read(at - 5, 10);
            ASSERT_TRUE(got);
            EXPECT_TRUE(*got == content.substr(at - 5, 10)) << at;
        }
        EXPECT_GT(pass.reads->points->count(), 0u);
        EXPECT_LE(budget.checkpointBytes(), 330u * 1024);
        if (pass.dropped) {
            EXPECT_EQ(pass.dropped->points->count(), 0u);
        }
    }
    // A checkpoint that does not fit beside the entry's own is not kept: no more than six.
    EXPECT_LE(a.points->count(), 7u);
}

// Decodes from the decoder's position up to at least until, as a cursor does.
void decodeUntil(xar::EntryDecoder &decoder, xar::RestartPoints &points, uint64_t until) {
    std::string room(256 * 1024, '\0');
    while (decoder.produced() < until) {
        std::span<uint8_t> span(reinterpret_cast<uint8_t *>(room.data()), room.size());
        ASSERT_EQ(decoder.decode(span), xar::EntryDecoder::Step::Ok);
        points.passed(decoder);
    }
}

TEST(ReaderBudget, WhereAReaderStandsIsTheLastCheckpointOfItsEntryToGo) {
    TempDir dir;
    XarWriter writer;
    const std::string content = variedBytes(6 * kMiB, 11);
    OpenArchive archive(dir, writer.build(fileXml("a", "file", writer.data(content, Encoding::Gzip)) +
                                          fileXml("b", "file", writer.data(content, Encoding::Gzip))));
    ASSERT_TRUE(archive);
    std::string why;
    auto dataOf = [&](const char *path) {
        return *xar::readDataElement(*archive.get(), *archive.entry(path), archive.entry(path)->props.child(-1, xar::Toc::kData), why);
    };
    const xar::DataElement a = dataOf("a"), b = dataOf("b");
    // What one checkpoint costs, on a budget of its own.
    uint64_t one = 0;
    {
        ReaderBudget probe({1, 64 * kMiB, 0, 0});
        xar::InflateCheckpoints points(*archive.get(), a, probe);
        auto decoder = points.startAt(0, nullptr);
        decodeUntil(*decoder, points, kMiB + 1);
        one = probe.checkpointBytes();
        ASSERT_GT(one, 0u);
    }
    // Room for four and a half: a's three stretches and where its reader stands.
    ReaderBudget budget({1, one * 9 / 2, 0, 0});
    xar::InflateCheckpoints first(*archive.get(), a, budget), second(*archive.get(), b, budget);
    auto decoder = first.startAt(0, nullptr);
    decodeUntil(*decoder, first, 3 * kMiB + kMiB / 2);
    first.keep(*decoder);
    const uint64_t standing = decoder->produced();
    ASSERT_EQ(first.count(), 4u);
    // The other entry's checkpoints push out the first one's stretches, not where it stands.
    auto other = second.startAt(0, nullptr);
    decodeUntil(*other, second, 2 * kMiB + kMiB / 2);
    EXPECT_EQ(second.count(), 2u);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(first.below(content.size() - 1), standing);
    EXPECT_EQ(first.below(standing - 1), 0u);
    EXPECT_LE(budget.checkpointBytes(), one * 9 / 2);
    // And it goes on from there to the same bytes.
    auto resumed = first.startAt(standing, nullptr);
    ASSERT_EQ(resumed->produced(), standing);
    std::string rest(content.size() - standing, '\0');
    std::span<uint8_t> span(reinterpret_cast<uint8_t *>(rest.data()), rest.size());
    while (!span.empty()) ASSERT_EQ(resumed->decode(span), xar::EntryDecoder::Step::Ok);
    EXPECT_TRUE(rest == content.substr(standing));
}

// x-lzma and x-xz data whose header asks for a 192 MiB dictionary: written with a small
// one, then the header says otherwise (no encoder need hold 192 MiB for it).
std::string lzmaAloneAsking(const std::string &content, uint32_t dictionary) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 0);
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
    std::string out(content.size() + 4096, '\0');
    stream.next_in = reinterpret_cast<const uint8_t *>(content.data());
    stream.avail_in = content.size();
    stream.next_out = reinterpret_cast<uint8_t *>(out.data());
    stream.avail_out = out.size();
    EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(dictionary >> (8 * i));  // props, then the dictionary
    return out;
}

std::string xzAsking(const std::string &content, uint32_t dictionary) {
    std::string out(lzma_stream_buffer_bound(content.size()), '\0');
    size_t n = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(content.data()),
                                      content.size(), reinterpret_cast<uint8_t *>(out.data()), &n, out.size()),
              LZMA_OK);
    out.resize(n);
    // The block header after the 12-byte stream header, its LZMA2 dictionary raised.
    uint8_t *header = reinterpret_cast<uint8_t *>(out.data()) + LZMA_STREAM_HEADER_SIZE;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(header[0]);
    EXPECT_EQ(lzma_block_header_decode(&block, nullptr, header), LZMA_OK);
    static_cast<lzma_options_lzma *>(filters[0].options)->dict_size = dictionary;
    EXPECT_EQ(lzma_block_header_encode(&block, header), LZMA_OK);
    lzma_filters_free(filters, nullptr);
    return out;
}

TEST(ReaderBudget, ADecoderThatWouldNeedMoreThanOneMayHaveFailsWithItsReason) {
    const std::string content = variedBytes(5 * kMiB, 3);
    struct Case {
        const char *style;
        std::string (*encode)(const std::string &, uint32_t);
    };
    for (const Case &c : {Case{"application/x-lzma", lzmaAloneAsking}, Case{"application/x-xz", xzAsking}}) {
        SCOPED_TRACE(c.style);
        TempDir dir;
        XarWriter writer("none");
        auto element = [&](uint32_t dictionary) {
            const std::string z = c.encode(content, dictionary);
            return "<data><offset>" + std::to_string(writer.heapBytes(z)) + "</offset><length>" +
                   std::to_string(z.size()) + "</length><size>" + std::to_string(content.size()) +
                   "</size><encoding style=\"" + c.style + "\"/></data>";
        };
        const std::string large = element(192 << 20), small = element(1 << 20);
        OpenArchive archive(dir, writer.build(fileXml("large", "file", large) + fileXml("small", "file", small)));
        ASSERT_TRUE(archive);
        std::string why;
        const auto reader = EntryReader::open(archive.get(), archive.entry("large"), why);
        ASSERT_TRUE(reader) << why;
        // Every read fails, each for the same reason; it is no corruption.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(readAt(*reader, 0, 4096), std::nullopt);
            EXPECT_EQ(reader->failure(), EntryReader::Failure::TooMuchMemory);
            EXPECT_EQ(reader->why(), "decoding it needs 193 MiB, more than the 80 MiB a decoder may have");
        }
        EXPECT_NE(EntryReader::open(archive.get(), archive.entry("large"), why), nullptr) << why;
        // The same data with a dictionary that fits reads.
        const auto fits = EntryReader::open(archive.get(), archive.entry("small"), why);
        ASSERT_TRUE(fits) << why;
        const auto whole = readAt(*fits, 0, content.size());
        ASSERT_TRUE(whole);
        EXPECT_TRUE(*whole == content);
    }
}

// More entries open than the process has cursors, read at once from many threads: every
// byte right, and once the readers are gone every cursor, thread and checkpoint given back.
TEST(ReaderBudget, ManyEntriesReadAtOnceThroughEntryReadersGiveEverythingBack) {
    ReaderBudget &budget = ReaderBudget::process();
    const size_t entries = budget.limits().cursors + 16;
    TempDir dir;
    XarWriter writer;
    std::vector<std::string> contents;
    std::string toc;
    for (size_t i = 0; i < entries; ++i) {
        contents.push_back(variedBytes(kMiB + 65536 * i, static_cast<unsigned>(i)));
        toc += fileXml("f" + std::to_string(i), "file", writer.data(contents.back(), Encoding::Gzip));
    }
    {
        OpenArchive archive(dir, writer.build(toc));
        ASSERT_TRUE(archive);
        std::vector<std::shared_ptr<EntryReader>> readers;
        for (size_t i = 0; i < entries; ++i) {
            std::string why;
            readers.push_back(EntryReader::open(archive.get(), archive.entry("f" + std::to_string(i)), why));
            ASSERT_TRUE(readers.back()) << why;
        }
        std::vector<std::thread> threads;
        std::atomic<int> wrong = 0;
        for (int t = 0; t < 12; ++t)
            threads.emplace_back([&, t] {
                std::mt19937_64 random(t);
                for (int n = 0; n < 60; ++n) {
                    const size_t i = random() % entries;
                    const uint64_t size = contents[i].size();
                    // Now and then the whole entry, so that its checksums are checked too.
                    const uint64_t offset = n % 10 == 0 ? 0 : random() % size;
                    const size_t length = n % 10 == 0 ? size : 1 + random() % 200000;
                    const auto got = readAt(*readers[i], offset, length);
                    if (!got || *got != contents[i].substr(offset, length)) ++wrong;
                }
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(wrong, 0);
        // All of them are in use: the entries took cursors over from each other.
        EXPECT_EQ(budget.freeCursors(), 0u);
        EXPECT_GT(budget.checkpointBytes(), 0u);
        EXPECT_LE(budget.checkpointBytes(), budget.limits().checkpointBytes);
    }
    EXPECT_EQ(budget.freeCursors(), budget.limits().cursors);
    EXPECT_EQ(budget.freeHashers(), budget.limits().hashers);
    EXPECT_EQ(budget.freeReadAheads(), budget.limits().readAheads);
    EXPECT_EQ(budget.checkpointBytes(), 0u);
}

}  // namespace
