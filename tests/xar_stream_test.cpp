// libxar's stream calls: an entry's data in pieces of any size, the same bytes bsdtar
// extracts, with its checks answered by the call that delivers the last bytes.
#include <gtest/gtest.h>
#include <xar/xar.h>

#include <string>
#include <vector>

#include "support/archive_handle.h"
#include "support/reader_fixtures.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

// Pulls entries out of archives through xar_extract_tostream and compares the bytes, counters and
// final status with what is expected. The calls go in a fixed order: init, then repeated extract
// calls with a fresh avail_out, then end. streamEntry runs that whole cycle for one stream and
// returns a Streamed for the tests to judge. The test with two streams drives the calls by hand,
// because it has to alternate between them.
constexpr size_t kMiB = 1024 * 1024;

// The defaults describe a stream that never started: if init is refused, streamEntry returns this
// untouched, with an error status, no calls and no bytes.
struct Streamed {
    std::string bytes;
    int32_t last = XAR_STREAM_ERR;  // what the final call answered
    int calls = 0;
    unsigned long long totalIn = 0;
};

// Streams the entry through pieces of the sizes given in turn.
Streamed streamEntry(xar_t archive, xar_file_t entry, const std::vector<unsigned> &pieces) {
    // pieces must not be empty: its largest element sizes the buffer, and its size is the divisor
    // that picks the next piece.
    Streamed result;
    xar_stream stream{};
    if (xar_extract_tostream_init(archive, entry, &stream) != XAR_STREAM_OK) return result;
    std::vector<char> buffer(*std::max_element(pieces.begin(), pieces.end()));
    while (true) {
        // Cycles through the sizes by call number. With four sizes, calls 0 to 3 use each once and
        // call 4 starts over with the first.
        const unsigned piece = pieces[static_cast<size_t>(result.calls) % pieces.size()];
        stream.next_out = buffer.data();
        stream.avail_out = piece;
        result.last = xar_extract_tostream(&stream);
        ++result.calls;
        // The call lowers avail_out by what it wrote, so the difference is this call's share. A
        // piece of 100 with 30 left over delivered 70 bytes.
        result.bytes.append(buffer.data(), piece - stream.avail_out);
        EXPECT_EQ(stream.total_out, result.bytes.size());
        // Only XAR_STREAM_OK asks for another round. A call with a piece of 0 must answer OK while
        // data remains, or the {0, 100000} run would end with nothing.
        if (result.last != XAR_STREAM_OK) break;
    }
    result.totalIn = stream.total_in;
    // Once over, it stays over.
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<unsigned>(buffer.size());
    EXPECT_EQ(xar_extract_tostream(&stream), result.last);
    EXPECT_EQ(stream.avail_out, buffer.size());
    // Ending succeeds even when the stream itself failed; end releases the stream and does not
    // repeat its verdict.
    EXPECT_EQ(xar_extract_tostream_end(&stream), XAR_STREAM_OK);
    return result;
}

std::string prop(xar_file_t entry, const char *key) {
    const char *value = nullptr;
    // A missing property gives an empty string, and the null check matters because a std::string
    // can't be built from a null pointer.
    return xar_prop_get(entry, key, &value) == 0 && value ? value : "";
}

}  // namespace

class XarStreamFromBsdtar : public ::testing::TestWithParam<const char *> {};

TEST_P(XarStreamFromBsdtar, DeliversWhatBsdtarExtractsInPiecesOfAnySize) {
    TempDir dir;
    // The big file is 3,145,827 bytes. The largest piece used below is 3,145,828, one byte more,
    // so a piece can also outsize everything that is left.
    const std::string path = bsdtarArchive(dir, GetParam(), {{"big", variedBytes(3 * kMiB + 99, 11)}, {"empty", ""}});
    OpenArchive archive(path);
    ASSERT_TRUE(archive);
    // The reference is bsdtar's own extraction of the same archive, so both readers are compared
    // on the stored data and not on the generator's output.
    const std::string expected = bsdtarExtract(path, "big");
    for (const std::vector<unsigned> &pieces : std::vector<std::vector<unsigned>>{
             {1 << 20}, {4096}, {1, 7, 65536, 3 * 1024 * 1024 + 100}, {0, 100000}}) {
        const Streamed got = streamEntry(archive.get(), archive.entry("big"), pieces);
        EXPECT_EQ(got.last, XAR_STREAM_END);
        EXPECT_TRUE(got.bytes == expected) << "pieces of " << pieces[0];
        // total_in counts the bytes as stored in the archive, compressed or not, and must end up
        // equal to the length the TOC records.
        EXPECT_EQ(std::to_string(got.totalIn), prop(archive.entry("big"), "data/length"));
    }
    // An empty file ends at the first call; bsdtar gives it no data element.
    const Streamed empty = streamEntry(archive.get(), archive.entry("empty"), {4096});
    EXPECT_EQ(empty.last, XAR_STREAM_END);
    EXPECT_EQ(empty.calls, 1);
    EXPECT_EQ(empty.bytes, "");
}

INSTANTIATE_TEST_SUITE_P(EveryCompression, XarStreamFromBsdtar,
                         ::testing::Values("none", "gzip", "bzip2", "lzma", "xz"));

TEST(XarStream, TwoStreamsOfOneEntryAtOnce) {
    const std::string content = variedBytes(5 * kMiB + 1, 12);
    for (Encoding encoding : {Encoding::Raw, Encoding::Gzip, Encoding::Bzip2, Encoding::Xz}) {
        TempDir dir;
        XarWriter writer;
        OpenArchive archive(dir, writer.build(fileXml("f", "file", writer.data(content, encoding))));
        ASSERT_TRUE(archive);
        xar_stream a{}, b{};
        ASSERT_EQ(xar_extract_tostream_init(archive.get(), archive.entry("f"), &a), XAR_STREAM_OK);
        ASSERT_EQ(xar_extract_tostream_init(archive.get(), archive.entry("f"), &b), XAR_STREAM_OK);
        // Each stream gets an output as large as the whole entry. next_out is set once below, so
        // the loop relies on each call moving it forward.
        std::string outA(content.size(), '\0'), outB(content.size(), '\0');
        a.next_out = outA.data();
        b.next_out = outB.data();
        int32_t ra = XAR_STREAM_OK, rb = XAR_STREAM_OK;
        // b runs behind a, in smaller pieces.
        while (ra == XAR_STREAM_OK || rb == XAR_STREAM_OK) {
            if (ra == XAR_STREAM_OK) {
                // Capped by what is left, so a call can't write past the end of the string. After
                // 17 full pieces, 5,100,000 bytes, the next is offered only 142,881.
                a.avail_out = static_cast<unsigned>(std::min<size_t>(300000, content.size() - a.total_out));
                ra = xar_extract_tostream(&a);
            }
            if (rb == XAR_STREAM_OK) {
                b.avail_out = static_cast<unsigned>(std::min<size_t>(100000, content.size() - b.total_out));
                rb = xar_extract_tostream(&b);
            }
        }
        EXPECT_EQ(ra, XAR_STREAM_END);
        EXPECT_EQ(rb, XAR_STREAM_END);
        EXPECT_TRUE(outA == content && outB == content) << static_cast<int>(encoding);
        EXPECT_EQ(xar_extract_tostream_end(&a), XAR_STREAM_OK);
        EXPECT_EQ(xar_extract_tostream_end(&b), XAR_STREAM_OK);
    }
}

TEST(XarStream, ACorruptEntryFailsByTheLastBytesAndForGood) {
    const std::string content = variedBytes(2 * kMiB + 5, 13);
    for (Encoding encoding : {Encoding::Raw, Encoding::Gzip, Encoding::Xz}) {
        TempDir dir;
        XarWriter writer;
        std::string data = writer.data(content, encoding);
        const std::string sum = hexDigest("sha1", content);
        // Done before build, so the TOC is written with the altered text and the archive still
        // opens; the stored data stays intact. If the digest were not found, replace would throw,
        // so the test can't go on with an unaltered entry.
        data.replace(data.find(sum), sum.size(), std::string(sum.size(), '0'));  // the extracted checksum
        OpenArchive archive(dir, writer.build(fileXml("bad", "file", data) + fileXml("good", "file", writer.data(content))));
        ASSERT_TRUE(archive);
        const Streamed got = streamEntry(archive.get(), archive.entry("bad"), {65536});
        EXPECT_EQ(got.last, XAR_STREAM_ERR) << static_cast<int>(encoding);
        // The failing call must hold bytes back, so a caller never has the full content of an
        // entry whose check failed.
        EXPECT_LT(got.bytes.size(), content.size());
        xar_stream again{};
        // The failure outlives the stream that met it: a new stream on the same entry is refused
        // at init. The good entry next to it still reads in full.
        EXPECT_EQ(xar_extract_tostream_init(archive.get(), archive.entry("bad"), &again), XAR_STREAM_ERR);
        EXPECT_TRUE(streamEntry(archive.get(), archive.entry("good"), {65536}).bytes == content);
    }
}

TEST(XarStream, RefusesWhatHasNoData) {
    TempDir dir;
    XarWriter writer;
    OpenArchive archive(dir, writer.build(fileXml("dir", "directory") + fileXml("f", "file", writer.data("x"))));
    ASSERT_TRUE(archive);
    xar_stream stream{};
    EXPECT_EQ(xar_extract_tostream_init(archive.get(), archive.entry("dir"), &stream), XAR_STREAM_ERR);
    // A refused init leaves no state behind, which is how the later calls on this stream can tell
    // that it never started.
    EXPECT_EQ(stream.state, nullptr);
    EXPECT_EQ(xar_extract_tostream_init(archive.get(), nullptr, &stream), XAR_STREAM_ERR);
    EXPECT_EQ(xar_extract_tostream_init(nullptr, archive.entry("f"), &stream), XAR_STREAM_ERR);
    EXPECT_EQ(xar_extract_tostream_init(archive.get(), archive.entry("f"), nullptr), XAR_STREAM_ERR);
    EXPECT_EQ(xar_extract_tostream(nullptr), XAR_STREAM_ERR);
    EXPECT_EQ(xar_extract_tostream(&stream), XAR_STREAM_ERR);
    // Unlike a stream that started and then failed, one that never started has nothing to end, and
    // end answers with an error.
    EXPECT_EQ(xar_extract_tostream_end(&stream), XAR_STREAM_ERR);
    EXPECT_EQ(xar_extract_tostream_end(nullptr), XAR_STREAM_ERR);
}
