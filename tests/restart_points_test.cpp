// Restart points of x-gzip data: checkpoints saved as a decoder passes, each resuming to
// the same bytes as decoding from the start, spaced so that very large entries keep few.
#include <gtest/gtest.h>

#include <string>

#include "access/open_archive.h"
#include "access/restart_points.h"
#include "codec/xz_blocks.h"
#include "toc/data_element.h"
#include "support/archive_handle.h"
#include "support/reader_fixtures.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Decodes from the decoder's position to the end, letting the restart points see each step.
std::string decodeToEnd(xar::EntryDecoder &decoder, xar::RestartPoints &points, uint64_t size) {
    std::string out;
    // At most 300 KiB comes out per step, well under the smallest spacing of 1 MiB, so the restart
    // points get a look at the decoder several times in each MiB.
    std::string room(300 * 1024, '\0');
    while (decoder.produced() < size) {
        // The last step is cut to what remains, so the decoder is never given room beyond the size
        // the caller expects.
        std::span<uint8_t> span(reinterpret_cast<uint8_t *>(room.data()),
                                std::min<uint64_t>(room.size(), size - decoder.produced()));
        // decode() moves the front of the span past what it wrote, so the drop in the span's size
        // is the number of new bytes in room.
        const size_t before = span.size();
        const auto step = decoder.decode(span);
        out.append(room.data(), before - span.size());
        points.passed(decoder);
        EXPECT_NE(step, xar::EntryDecoder::Step::Corrupt) << "at " << decoder.produced() << " consumed " << decoder.consumed();
        // Any step other than Ok ends the loop, even short of size; the shorter string then fails
        // the caller's comparison.
        if (step != xar::EntryDecoder::Step::Ok) break;
    }
    return out;
}

}  // namespace

TEST(RestartPoints, EveryCheckpointResumesToTheSameBytes) {
    const std::string content = variedBytes(9 * kMiB + 4321, 8);
    TempDir dir;
    XarWriter writer;
    OpenArchive archive(dir, writer.build(fileXml("f", "file", writer.data(content, Encoding::Gzip))));
    ASSERT_TRUE(archive);
    std::string why;
    auto data = xar::readDataElement(*archive.get(), *archive.entry("f"), archive.entry("f")->props.child(-1, xar::Toc::kData), why);
    ASSERT_TRUE(data) << why;
    xar::InflateCheckpoints points(*archive.get(), *data);
    EXPECT_EQ(points.spacing(), kMiB);

    // This full pass from the start is what fills the checkpoints; the offsets tried below depend
    // on it. The content is 9 MiB and 4321 bytes, so the division gives nine of them.
    auto first = points.startAt(0, nullptr);
    EXPECT_TRUE(decodeToEnd(*first, points, content.size()) == content);
    // One in each MiB after the first.
    EXPECT_EQ(points.count(), content.size() / kMiB);

    std::unique_ptr<xar::EntryDecoder> reused;
    // Both sides of the first MiB boundary, the boundary itself, a point well inside, and the last
    // byte.
    for (uint64_t offset : {uint64_t{0}, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB + 77, content.size() - 1}) {
        // The decoder handed back has already run to the end, so startAt() must bring it to an
        // earlier position with nothing left over from the last run.
        reused = points.startAt(offset, std::move(reused));
        const uint64_t from = reused->produced();
        EXPECT_LE(from, offset);
        // A checkpoint may fall anywhere in its MiB: one just after 1 MiB and the next just before
        // 3 MiB leave almost 2 MiB between them.
        EXPECT_LT(offset - from, 2 * kMiB) << offset;
        EXPECT_EQ(points.below(offset), from);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content.
        EXPECT_TRUE(decodeToEnd(*reused, points, content.size()) == content.substr(from)) << "from " << from;
    }
}

TEST(RestartPoints, VeryLargeEntriesSpaceTheirCheckpointsWider) {
    TempDir dir;
    XarWriter writer;
    OpenArchive archive(dir, writer.build(fileXml("f", "file", writer.data("x", Encoding::Gzip))));
    ASSERT_TRUE(archive);
    // At 1 MiB apart, 100 MiB needs only 100 checkpoints, but 1 GiB would need 1024, so the
    // spacing has to grow; 15 GiB needs about 25.6 MiB. Size 0 must still give a usable spacing.
    for (uint64_t size : {uint64_t{0}, uint64_t{100} * kMiB, uint64_t{1} << 30, uint64_t{15} << 30, uint64_t{1} << 62}) {
        // Filled in by hand, since only the spacing worked out from the size is checked; nothing
        // is decoded here.
        xar::DataElement data;
        data.size = size;
        data.style = "application/x-gzip";
        xar::InflateCheckpoints points(*archive.get(), data);
        EXPECT_GE(points.spacing(), kMiB);
        // About 54 KiB each: no more than 32 MiB of them.
        EXPECT_LE(size / points.spacing(), 600u) << size;
    }
}

TEST(RestartPoints, XzInBlocksRestartsAtTheBlockThatHoldsTheOffset) {
    const std::string content = variedBytes(6 * kMiB + 999, 9);
    TempDir dir;
    XarWriter writer;
    // The same content twice: cut into blocks of 1 MiB, and as a single block.
    OpenArchive archive(dir, writer.build(fileXml("blocks", "file", writer.data(content, Encoding::XzBlocks)) +
                                          fileXml("one", "file", writer.data(content, Encoding::Xz))));
    ASSERT_TRUE(archive);
    auto dataOf = [&](const char *path) {
        std::string why;
        return *xar::readDataElement(*archive.get(), *archive.entry(path), archive.entry(path)->props.child(-1, xar::Toc::kData), why);
    };
    auto blocksOf = [&](const xar::DataElement &data) {
        return xar::readXzBlocks(*archive.get(), data.offset, data.length, data.size);
    };
    EXPECT_EQ(blocksOf(dataOf("one")).size(), 1u);
    const xar::DataElement data = dataOf("blocks");
    std::vector<xar::XzBlock> blocks = blocksOf(data);
    // Six full blocks and one of 999 bytes. This must stop the test on failure, because blocks[3]
    // is read next.
    ASSERT_EQ(blocks.size(), 7u);
    EXPECT_EQ(blocks[3].decodedAt, 3 * kMiB);
    xar::XzBlocks points(*archive.get(), data, std::move(blocks));
    std::unique_ptr<xar::EntryDecoder> reused;
    for (uint64_t offset : {uint64_t{0}, kMiB - 1, kMiB, 4 * kMiB + 5, content.size() - 1}) {
        reused = points.startAt(offset, std::move(reused));
        const uint64_t from = reused->produced();
        // Blocks start at exact multiples of 1 MiB, so the start is known exactly, unlike with
        // gzip: 4 MiB + 5 starts at 4 MiB, and the last byte at 6 MiB.
        EXPECT_EQ(from, offset / kMiB * kMiB);
        EXPECT_EQ(points.below(offset), from);
        EXPECT_TRUE(decodeToEnd(*reused, points, content.size()) == content.substr(from)) << "from " << offset;
    }
}

// Indexes that cannot be trusted leave decoding from the start, which then finds the fault.
TEST(RestartPoints, XzIndexesThatDoNotAddUpAreNotUsed) {
    const std::string content = variedBytes(3 * kMiB, 10);
    TempDir dir;
    XarWriter writer;
    std::string data = writer.data(content, Encoding::XzBlocks);
    const std::string size = "<size>" + std::to_string(content.size()) + "</size>";
    // Only the declared size changes, to one byte more than the blocks hold; the xz bytes stay
    // intact. If the writer's size element were spelled differently, find() would return npos and
    // replace() would throw.
    data.replace(data.find(size), size.size(), "<size>" + std::to_string(content.size() + 1) + "</size>");
    OpenArchive archive(dir, writer.build(fileXml("f", "file", data)));
    ASSERT_TRUE(archive);
    std::string why;
    const auto element = xar::readDataElement(*archive.get(), *archive.entry("f"), archive.entry("f")->props.child(-1, xar::Toc::kData), why);
    ASSERT_TRUE(element);
    EXPECT_TRUE(xar::readXzBlocks(*archive.get(), element->offset, element->length, element->size).empty());
}
