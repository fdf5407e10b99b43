// Random access to one entry's data: reads in any order give what bsdtar extracts, for
// every encoding; readers are shared; corrupt data fails by its last byte and for good.
#include <gtest/gtest.h>
#include <xar/entry_reader.h>

#include <unistd.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_handle.h"
#include "support/reader_fixtures.h"
#include "support/xar_writer.h"

using namespace testing_xar;
using xar::EntryReader;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Uses EXPECT because ASSERT needs a function returning void. A failed open therefore comes back
// as null, and callers assert on the result before using it.
std::shared_ptr<EntryReader> openReader(const OpenArchive &archive, const std::string &path) {
    std::string why;
    auto reader = EntryReader::open(archive.get(), archive.entry(path), why);
    EXPECT_TRUE(reader) << path << ": " << why;
    return reader;
}

// Reads in the ways a file system's callers do, each checked against the expected bytes.
void expectReadsInAnyOrder(EntryReader &reader, const std::string &expected, const std::string &what) {
    // The expected content must not be empty, since the random offsets are taken modulo its size.
    SCOPED_TRACE(what);
    ASSERT_EQ(reader.size(), expected.size());
    const size_t size = expected.size();
    // An ASSERT in this lambda leaves only the lambda, so the later reads still run after one has
    // failed.
    auto check = [&](uint64_t offset, size_t length) {
        const auto got = readAt(reader, offset, length);
        ASSERT_TRUE(got) << "read at " << offset << " failed";
        // A read is cut at the end of the entry and gives nothing from there on: 100 bytes asked
        // for 10 before the end should yield 10. A short or empty result is a success; only
        // nullopt means failure.
        const size_t want = offset >= size ? 0 : std::min(length, size - static_cast<size_t>(offset));
        ASSERT_EQ(got->size(), want) << "at " << offset;
        // The offset is clamped because substr throws when it starts past the end. Comparing
        // inside ASSERT_TRUE keeps a mismatch from printing megabytes of data.
        ASSERT_TRUE(*got == expected.substr(std::min<size_t>(offset, size), want)) << "bytes differ at " << offset;
    };
    // Backwards from the end, in reads that straddle every MiB.
    for (uint64_t at = size; at > 0;) {
        // The odd length keeps the reads off round offsets. For the file of 5 MiB + 321 bytes this
        // makes 51 full reads and a last one of 20444 bytes at offset 0. Going backwards makes a
        // reader that decodes forwards restart or resume for nearly every read.
        const size_t length = std::min<uint64_t>(at, 100 * 1024 + 7);
        at -= length;
        check(at, length);
    }
    // At random, short and long.
    std::mt19937_64 random(size);
    // The generator is seeded with the size, so a failure repeats with the same offsets. Every
    // third read may be up to 3 MiB long and so spans several MiB; the rest stay within 4096
    // bytes.
    for (int i = 0; i < 60; ++i) check(random() % size, 1 + random() % (i % 3 ? 4096 : 3 * kMiB));
    // Just before and across each MiB boundary, and forward in one go.
    for (uint64_t at = kMiB; at < size; at += kMiB) check(at - 3, 10);
    check(0, size);
    // At and past the end.
    check(size - 1, 1);
    // For the 6-byte file, size - 10 wraps round to a huge offset, which check treats like any
    // other past the end: no bytes, no failure.
    check(size - 10, 100);
    check(size, 10);
    check(size + 12345, 10);
}

class EntryReaderFromBsdtar : public ::testing::TestWithParam<const char *> {};

// The expected bytes come from bsdtar's own extraction rather than from variedBytes, so the reader
// is held to another implementation's result for the same archive.
TEST_P(EntryReaderFromBsdtar, ReadsWhatBsdtarExtractsInAnyOrder) {
    TempDir dir;
    const std::string path =
        bsdtarArchive(dir, GetParam(), {{"big", variedBytes(5 * kMiB + 321, 1)}, {"small", "small\n"}});
    OpenArchive archive(path);
    ASSERT_TRUE(archive);
    for (const char *member : {"big", "small"}) {
        const auto reader = openReader(archive, member);
        ASSERT_TRUE(reader);
        expectReadsInAnyOrder(*reader, bsdtarExtract(path, member), member);
        // The reads at and past the end are among those just made, so they must not have been
        // recorded as failures.
        EXPECT_EQ(reader->failure(), EntryReader::Failure::None);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCompression, EntryReaderFromBsdtar,
                         ::testing::Values("none", "gzip", "bzip2", "lzma", "xz"));

TEST(EntryReader, ReadsEveryEncodingOfOurWriter) {
    const std::string content = variedBytes(3 * kMiB + 5, 2);
    for (Encoding encoding : {Encoding::Raw, Encoding::Gzip, Encoding::Bzip2, Encoding::Xz, Encoding::XzBlocks}) {
        for (const char *checksum : {"none", "md5", "sha256"}) {
            TempDir dir;
            XarWriter writer(checksum);
            // The element returned refers to bytes the writer now holds, so data() has to come
            // before build(), and on the same writer.
            const std::string data = writer.data(content, encoding);
            OpenArchive archive(dir, writer.build(fileXml("f", "file", data) + fileXml("empty", "file")));
            ASSERT_TRUE(archive);
            const auto reader = openReader(archive, "f");
            ASSERT_TRUE(reader);
            expectReadsInAnyOrder(*reader, content, std::string(checksum) + " encoding " +
                                                        std::to_string(static_cast<int>(encoding)));
            // This entry has no data element at all. It still opens, as a file of size 0, and
            // answers an empty string where a failed read would answer nullopt.
            const auto empty = openReader(archive, "empty");
            ASSERT_TRUE(empty);
            EXPECT_EQ(empty->size(), 0u);
            EXPECT_EQ(readAt(*empty, 0, 10), "");
        }
    }
}

// x-xz data may be several streams, with padding between them, as xz writes them when
// files are concatenated: read at random (block by block) and extracted whole alike.
TEST(EntryReader, ReadsXzStreamsOneAfterAnother) {
    const std::string content = variedBytes(3 * kMiB + 3, 14);
    auto xz = [](const std::string &bytes) {
        // Single-call encoding needs room for the worst case up front; the string is cut to what
        // was really used afterwards.
        std::string out(lzma_stream_buffer_bound(bytes.size()), '\0');
        size_t used = 0;
        lzma_easy_buffer_encode(1, LZMA_CHECK_SHA256, nullptr, reinterpret_cast<const uint8_t *>(bytes.data()),
                                bytes.size(), reinterpret_cast<uint8_t *>(out.data()), &used, out.size());
        out.resize(used);
        return out;
    };
    // The streams meet one byte past a MiB boundary, so reads around 2 MiB cross from one to the
    // other. The second holds the remaining 1 MiB + 2 bytes.
    const size_t half = 2 * kMiB + 1;
    // The xz format allows padding between streams only as zero bytes in multiples of four; 8
    // meets that.
    const std::string streams = xz(content.substr(0, half)) + std::string(8, '\0') + xz(content.substr(half));
    TempDir dir;
    XarWriter writer("sha1");
    const uint64_t at = writer.heapBytes(streams);
    // Written by hand so that one element spans both streams: the length includes the padding,
    // while the size and the checksum are those of the joined content. A decoder that stopped at
    // the first stream's end would come out 1 MiB + 2 bytes short.
    const std::string data = "<data><offset>" + std::to_string(at) + "</offset><length>" +
                             std::to_string(streams.size()) + "</length><size>" + std::to_string(content.size()) +
                             "</size><encoding style=\"application/x-xz\"/><extracted-checksum style=\"sha1\">" +
                             hexDigest("sha1", content) + "</extracted-checksum></data>";
    OpenArchive archive(dir, writer.build(fileXml("f", "file", data)));
    ASSERT_TRUE(archive);
    // Extraction of the whole entry is a different route from the reader's random access, so the
    // two are checked separately against the same content.
    EXPECT_TRUE(archive.extract(archive.entry("f")) == content);
    const auto reader = openReader(archive, "f");
    ASSERT_TRUE(reader);
    expectReadsInAnyOrder(*reader, content, "two streams");
}

TEST(EntryReader, RefusesEntriesWithoutReadableData) {
    TempDir dir;
    XarWriter writer;
    // Each entry has its own reason to be refused: no file data, an encoding or a checksum style
    // that is not supported, a place beyond the heap, or stored data whose length of 1 contradicts
    // its size of 2.
    const std::string toc =
        fileXml("dir", "directory") + fileXml("link", "symlink", "<link type=\"broken\">x</link>") +
        fileXml("rar", "file",
                "<data><offset>0</offset><length>1</length><size>1</size><encoding style=\"application/x-rar\"/></data>") +
        fileXml("outside", "file", "<data><offset>99999</offset><length>1</length><size>1</size></data>") +
        fileXml("unknownSum", "file",
                "<data><offset>0</offset><length>1</length><size>1</size>"
                "<archived-checksum style=\"crc99\">00</archived-checksum></data>") +
        fileXml("short", "file", "<data><offset>0</offset><length>1</length><size>2</size></data>");
    // Gives the heap a byte, so the elements at offset 0 with length 1 lie inside it and are
    // refused for their encoding, checksum or size rather than for their place. It must precede
    // build().
    writer.heapBytes("x");
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);
    for (const char *path : {"dir", "link", "rar", "outside", "unknownSum", "short"}) {
        std::string why;
        EXPECT_EQ(EntryReader::open(archive.get(), archive.entry(path), why), nullptr) << path;
        // A refused open has to say why, as well as answering null.
        EXPECT_FALSE(why.empty()) << path;
    }
    std::string why;
    // A null entry, as a lookup that found nothing might give, is refused like the others instead
    // of being dereferenced.
    EXPECT_EQ(EntryReader::open(archive.get(), nullptr, why), nullptr);
}

TEST(EntryReader, StoredEntriesOfferTheirPlaceInTheFile) {
    TempDir dir;
    const std::string content = variedBytes(2 * kMiB, 3);
    XarWriter writer;
    const std::string stored = writer.data(content), packed = writer.data(content, Encoding::Gzip);
    OpenArchive archive(dir, writer.build(fileXml("stored", "file", stored) + fileXml("packed", "file", packed)));
    ASSERT_TRUE(archive);
    const auto reader = openReader(archive, "stored");
    ASSERT_TRUE(reader);
    // Only an entry stored as it is can offer this, because there the file's bytes are the
    // content. The offset is that of the entry's first byte in the file, so position at in the
    // entry is range->offset + at.
    const auto range = reader->storedRange();
    ASSERT_TRUE(range);
    // A caller that moves the bytes itself, asking before each range.
    std::string spliced(content.size(), '\0');
    for (size_t at = 0; at < content.size(); at += 128 * 1024) {
        const size_t n = std::min<size_t>(128 * 1024, content.size() - at);
        // The reader does not see the bytes moved through the descriptor, so this call is its only
        // chance to check them and to refuse. The 2 MiB are asked for in 16 ranges, front to back.
        ASSERT_TRUE(reader->willServe(at, n)) << at;
        ASSERT_EQ(pread(range->fd, spliced.data() + at, n, static_cast<off_t>(range->offset + at)),
                  static_cast<ssize_t>(n));
    }
    EXPECT_TRUE(spliced == content);
    EXPECT_TRUE(reader->willServe(content.size(), 10)) << "nothing to serve at the end";
    EXPECT_EQ(openReader(archive, "packed")->storedRange(), std::nullopt);
}

TEST(EntryReader, OpensOfOneEntryShareItsReader) {
    TempDir dir;
    XarWriter writer;
    std::string toc;
    // All four entries have the same content, so that a shared reader can only be explained by the
    // entry and not by equal data.
    for (const char *name : {"a", "b", "c", "d"}) toc += fileXml(name, "file", writer.data(variedBytes(kMiB, 4), Encoding::Gzip));
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);
    auto first = openReader(archive, "a");
    auto second = openReader(archive, "a");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(first.get(), openReader(archive, "b").get());
    // Released, the reader is kept a while for the next open.
    const EntryReader *shared = first.get();
    // Once both handles are gone, only the reader's own cache can keep it alive. The raw pointer
    // is compared and never dereferenced.
    first.reset();
    second.reset();
    EXPECT_EQ(openReader(archive, "a").get(), shared);
    // A cancelled reader is not handed out again.
    auto cancelled = openReader(archive, "c");
    // The cancellation acts on the reader itself, so it would reach everyone who shares it, not
    // just this handle.
    cancelled->cancel();
    EXPECT_EQ(readAt(*cancelled, 0, 10), std::nullopt);
    EXPECT_EQ(cancelled->failure(), EntryReader::Failure::Cancelled);
    // The cancelled reader is still held here, so a new one cannot happen to get the same address
    // and the comparison below means something.
    auto fresh = openReader(archive, "c");
    EXPECT_NE(fresh.get(), cancelled.get());
    EXPECT_EQ(readAt(*fresh, 0, 10)->size(), 10u);
}

// Cancelling an archive's readers stops every one, open or kept since its release, and
// every later open, of any entry.
TEST(EntryReader, CancellingAllStopsEveryReaderAndEveryLaterOpen) {
    TempDir dir;
    XarWriter writer;
    std::string toc;
    for (const char *name : {"open", "kept", "later"})
        toc += fileXml(name, "file", writer.data(variedBytes(kMiB, 5), Encoding::Gzip));
    toc += fileXml("stored", "file", writer.data(variedBytes(kMiB, 6)));
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);
    auto open = openReader(archive, "open"), stored = openReader(archive, "stored");
    ASSERT_TRUE(open && stored);
    // Reading first makes sure that a reader which has already worked is stopped too, not just
    // untouched ones.
    ASSERT_EQ(readAt(*open, 0, 10)->size(), 10u);
    auto kept = openReader(archive, "kept");
    ASSERT_TRUE(kept);
    // No handle is left after the reset below, so this pointer stays good only because released
    // readers are kept for a while. The check after cancelAll depends on that.
    EntryReader *keptReader = kept.get();
    kept.reset();

    EntryReader::cancelAll(archive.get());
    for (EntryReader *reader : {open.get(), stored.get()}) {
        EXPECT_EQ(readAt(*reader, 0, 10), std::nullopt);
        EXPECT_EQ(reader->failure(), EntryReader::Failure::Cancelled);
    }
    EXPECT_FALSE(keptReader->willServe(0, 10)) << "the kept reader is cancelled too";
    // Includes "later", which had no reader when cancelAll ran: the cancellation sticks to the
    // archive. Cancelling a single reader differs, as its entry can then be opened afresh.
    for (const char *name : {"open", "kept", "later", "stored"}) {
        SCOPED_TRACE(name);
        std::string why;
        EXPECT_EQ(EntryReader::open(archive.get(), archive.entry(name), why), nullptr);
        EXPECT_FALSE(why.empty());
    }
    // Passing no archive is allowed and does nothing that could fail the test.
    EntryReader::cancelAll(nullptr);
}

// A data element whose bytes, sizes or checksums are wrong, beside a good neighbour.
struct CorruptCase {
    const char *what;
    const char *checksum;  // of the writer: "none" where only the decoding can tell
    // Given the writer and the intact content, puts the bad bytes into that writer's heap and
    // answers the data element for them.
    std::function<std::string(XarWriter &, const std::string &)> data;
};

// Leaves out checksums on purpose, so that for cases built with it nothing but the decoding and
// the sizes can reveal the damage.
std::string dataXml(uint64_t offset, uint64_t length, uint64_t size, const char *style) {
    return "<data><offset>" + std::to_string(offset) + "</offset><length>" + std::to_string(length) +
           "</length><size>" + std::to_string(size) + "</size><encoding style=\"" + style + "\"/></data>";
}

// Replaces the digest by as many zeros, for instance 40 for sha1 or 32 for md5, so it stays well
// formed and only its value is wrong. The element must be present, since the result of find is not
// checked.
std::string withZeroedChecksum(std::string data, const char *element) {
    const size_t open = data.find(std::string("<") + element);
    const size_t text = data.find('>', open) + 1;
    const size_t end = data.find('<', text);
    return data.replace(text, end - text, std::string(end - text, '0'));
}

const std::vector<CorruptCase> &corruptCases() {
    // Static, so the lambdas below can use it without capturing it and stay valid after this
    // function returns.
    static const char *const gzip = "application/x-gzip";
    static const std::vector<CorruptCase> cases = {
        {"stored, archived checksum wrong", "sha1",
         [](XarWriter &w, const std::string &c) { return withZeroedChecksum(w.data(c), "archived-checksum"); }},
        {"stored, extracted checksum wrong", "sha1",
         [](XarWriter &w, const std::string &c) { return withZeroedChecksum(w.data(c), "extracted-checksum"); }},
        {"stored, both wrong", "sha1", [](XarWriter &w, const std::string &c) { return corruptData(w, c); }},
        {"gzip, archived checksum wrong", "sha1",
         [](XarWriter &w, const std::string &c) {
             // The stream decodes correctly and the extracted checksum matches, so only hashing
             // the compressed bytes can find this one.
             return withZeroedChecksum(w.data(c, Encoding::Gzip), "archived-checksum");
         }},
        {"gzip, extracted checksum wrong", "md5",
         [](XarWriter &w, const std::string &c) {
             return withZeroedChecksum(w.data(c, Encoding::Gzip), "extracted-checksum");
         }},
        {"bzip2, extracted checksum wrong", "sha256",
         [](XarWriter &w, const std::string &c) {
             return withZeroedChecksum(w.data(c, Encoding::Bzip2), "extracted-checksum");
         }},
        {"xz, archived checksum wrong", "sha1",
         [](XarWriter &w, const std::string &c) {
             return withZeroedChecksum(w.data(c, Encoding::Xz), "archived-checksum");
         }},
        {"gzip cut short", "none",
         [](XarWriter &w, const std::string &c) {
             const std::string z = compressZlib(c);
             // The heap holds the whole stream and only the stated length is 100 bytes less. A
             // reader that ran past the length would decode it without complaint.
             return dataXml(w.heapBytes(z), z.size() - 100, c.size(), gzip);
         }},
        {"gzip that decodes past its size", "none",
         [](XarWriter &w, const std::string &c) {
             const std::string z = compressZlib(c);
             // The stream still has 1000 bytes to give when the stated size is reached.
             return dataXml(w.heapBytes(z), z.size(), c.size() - 1000, gzip);
         }},
        {"gzip that decodes one byte past its size", "none",
         [](XarWriter &w, const std::string &c) {
             const std::string z = compressZlib(c);
             // The tightest form of the case above: after size bytes the output is full and looks
             // complete, so the reader has to try for one byte more to notice.
             return dataXml(w.heapBytes(z), z.size(), c.size() - 1, gzip);
         }},
        {"gzip that ends before its size", "none",
         [](XarWriter &w, const std::string &c) {
             const std::string z = compressZlib(c);
             // The stream ends properly, checksum included, but 1000 bytes before the size the
             // entry claims.
             return dataXml(w.heapBytes(z), z.size(), c.size() + 1000, gzip);
         }},
        {"gzip with bytes after its stream", "none",
         [](XarWriter &w, const std::string &c) {
             const std::string z = compressZlib(c) + "trailing";
             // The length covers the 8 extra bytes. Content and size are both right, so the
             // leftover input is all there is to notice.
             return dataXml(w.heapBytes(z), z.size(), c.size(), gzip);
         }},
        {"gzip with a damaged middle", "none",
         [](XarWriter &w, const std::string &c) {
             std::string z = compressZlib(c);
             // XOR with a value other than zero changes every one of the 64 bytes, so the damage
             // cannot turn out to be no change.
             for (size_t i = z.size() / 2; i < z.size() / 2 + 64; ++i) z[i] = static_cast<char>(z[i] ^ 0x5a);
             return dataXml(w.heapBytes(z), z.size(), c.size(), gzip);
         }},
        {"xz in blocks, extracted checksum wrong", "sha1",
         [](XarWriter &w, const std::string &c) {
             return withZeroedChecksum(w.data(c, Encoding::XzBlocks), "extracted-checksum");
         }},
        {"xz in blocks, a block damaged", "none",
         [](XarWriter &w, const std::string &c) {
             std::string data = w.data(c, Encoding::XzBlocks);
             // Takes a number out of the element just written: name.size() + 2 skips the tag with
             // its two brackets, 8 characters for "<offset>".
             auto number = [&](const std::string &name) {
                 const size_t open = data.find("<" + name + ">") + name.size() + 2;
                 return std::stoull(data.substr(open, data.find("</" + name + ">") - open));
             };
             // Hits the middle of the compressed data, well away from headers and index, so that
             // blocks before it can still decode and the fault lies with one part of the entry.
             w.damageHeap(number("offset") + number("length") / 2, 64);
             return data;
         }},
        {"xz cut short", "none",
         [](XarWriter &w, const std::string &c) {
             std::string data = w.data(c, Encoding::Xz);
             const size_t open = data.find("<length>") + 8, close = data.find("</length>");
             const uint64_t length = std::stoull(data.substr(open, close - open));
             // Drops the last 50 bytes, which takes away the 12-byte footer and part of what
             // precedes it. A reader that finds its blocks through the index at the end has
             // nothing to start from.
             return data.replace(open, close - open, std::to_string(length - 50));
         }},
        {"xz whose own check is wrong, with no checksum beside it", "none",
         [](XarWriter &w, const std::string &c) {
             std::string z(lzma_stream_buffer_bound(c.size()), '\0');
             size_t n = 0;
             lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(c.data()),
                                     c.size(), reinterpret_cast<uint8_t *>(z.data()), &n, z.size());
             z.resize(n);
             // The footer's backward size gives the index's; the block's CRC64 ends where it starts.
             const auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(z[i])); };
             // The footer's last 12 bytes are a CRC32, this field, two flag bytes and two magic
             // bytes, so the field lies at n - 8 to n - 5, lowest byte first.
             const size_t backward = at(n - 8) | at(n - 7) << 8 | at(n - 6) << 16 | at(n - 5) << 24;
             // The field counts in units of four, less one: a stored 3 means an index of 16 bytes,
             // so the byte changed is n - 29, the last of the block's check. The compressed data
             // is untouched and decodes to the right content, so only comparing the check can
             // expose it.
             z[n - 12 - (backward + 1) * 4 - 1] ^= 1;
             return dataXml(w.heapBytes(z), z.size(), c.size(), "application/x-xz");
         }},
    };
    return cases;
}

// Reads front to back in 64 KiB; answers the offset of the first failing read.
std::optional<uint64_t> firstFailure(EntryReader &reader) {
    // Stays within the size the entry claims. Corruption that came to light only in a read past
    // the end would count here as never having been reported.
    for (uint64_t at = 0; at < reader.size(); at += 64 * 1024)
        if (!readAt(reader, at, 64 * 1024)) return at;
    return std::nullopt;
}

TEST(EntryReader, CorruptDataFailsByItsLastByteAndForGood) {
    const std::string content = variedBytes(3 * kMiB + 17, 5);
    for (const CorruptCase &c : corruptCases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        XarWriter writer(c.checksum);
        // Both elements share one heap, and the bad one is made first, so damage done to it cannot
        // touch the good one. Both must exist before build().
        const std::string bad = c.data(writer, content), good = writer.data(content, Encoding::Gzip);
        OpenArchive archive(dir, writer.build(fileXml("bad", "file", bad) + fileXml("good", "file", good)));
        ASSERT_TRUE(archive);
        auto reader = openReader(archive, "bad");
        // Opening is expected to succeed: the damage is found by reading, not by the open.
        ASSERT_TRUE(reader);
        ASSERT_TRUE(firstFailure(*reader).has_value()) << "every read succeeded";
        // The kind of failure matters to later opens: Corrupt bars the entry, whereas Cancelled
        // and Unreadable do not.
        EXPECT_EQ(reader->failure(), EntryReader::Failure::Corrupt);
        // For good: any read, any later open.
        EXPECT_EQ(readAt(*reader, 0, 10), std::nullopt);
        EXPECT_FALSE(reader->willServe(0, 10));
        std::string why;
        EXPECT_EQ(EntryReader::open(archive.get(), archive.entry("bad"), why), nullptr);
        // The exact text is checked, so changing the message for an entry known to be corrupt
        // breaks this test.
        EXPECT_EQ(why, "corrupt");
        reader.reset();
        // Asked once more after the last handle is gone, because the verdict has to belong to the
        // entry and not vanish with its reader.
        EXPECT_EQ(EntryReader::open(archive.get(), archive.entry("bad"), why), nullptr);
        // The neighbour still reads, to its end.
        const auto neighbour = openReader(archive, "good");
        // Asks for one byte more than there is, so the read reaches the end, where a wrong verdict
        // would show, and is cut to the content's size.
        EXPECT_EQ(readAt(*neighbour, 0, content.size() + 1), content);
    }
}

TEST(EntryReader, ACallerThatServesStoredBytesItselfLearnsOfCorruptionAtTheEnd) {
    const std::string content = variedBytes(3 * kMiB, 6);
    TempDir dir;
    XarWriter writer;
    const std::string bad = corruptData(writer, content);
    OpenArchive archive(dir, writer.build(fileXml("bad", "file", bad)));
    ASSERT_TRUE(archive);
    const auto reader = openReader(archive, "bad");
    ASSERT_TRUE(reader);
    // Everything but the last byte may be served although the data is bad, since the checksum
    // covers the whole entry and is settled at its end.
    EXPECT_TRUE(reader->willServe(0, content.size() - 1));
    // The last byte is held back until the checksum is known. Of the 3145728 bytes the caller gets
    // all but one, so it can never complete a copy of bad data unaware.
    EXPECT_FALSE(reader->willServe(content.size() - 1, 1));
    EXPECT_EQ(reader->failure(), EntryReader::Failure::Corrupt);
    EXPECT_FALSE(reader->willServe(0, 1));
}

// An archive that shrinks under its reader cannot be read, which is not corruption.
TEST(EntryReader, AnArchiveCutShortUnderneathIsUnreadableNotCorrupt) {
    const std::string content = variedBytes(3 * kMiB, 15);
    for (Encoding encoding : {Encoding::Raw, Encoding::Gzip}) {
        TempDir dir;
        XarWriter writer;
        const std::string data = writer.data(content, encoding);
        // Written to a known path, rather than handed over as bytes, so that the file can be
        // truncated while the archive is open.
        const std::string path = dir.write("a.xar", writer.build(fileXml("f", "file", data)));
        OpenArchive archive(path);
        ASSERT_TRUE(archive);
        const auto reader = openReader(archive, "f");
        ASSERT_TRUE(reader);
        // Shows that the reader worked before the cut, so the failure that follows comes from the
        // truncation.
        ASSERT_TRUE(readAt(*reader, 0, 1000));
        ASSERT_EQ(truncate(path.c_str(), 4096), 0);
        // The last 10 bytes are far beyond the 4096 that are left, and a read near the start could
        // be answered from data already held.
        EXPECT_EQ(readAt(*reader, content.size() - 10, 10), std::nullopt) << static_cast<int>(encoding);
        EXPECT_EQ(reader->failure(), EntryReader::Failure::Unreadable);
        std::string why;
        // The entry opens again, unlike a corrupt one: missing bytes say nothing about the data,
        // and the file may become readable later.
        EXPECT_NE(EntryReader::open(archive.get(), archive.entry("f"), why), nullptr) << why;
    }
}

// A zlib stream of many MiB of zeros, written without holding them: one sync-flushed
// deflate segment for a MiB, repeated (its matches reach back only over zeros).
std::string zlibOfZeros(uint64_t mebibytes) {
    const std::string mib(kMiB, '\0');
    z_stream z{};
    // The negative window size asks for raw deflate with no header or trailer, so that segments
    // can be joined under the single zlib header written below.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string segment(64 * 1024, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(mib.data()));
    z.avail_in = static_cast<uInt>(mib.size());
    z.next_out = reinterpret_cast<Bytef *>(segment.data());
    z.avail_out = static_cast<uInt>(segment.size());
    // A sync flush ends on a byte boundary without marking a final block, which is what lets the
    // segment be repeated. All output must fit the 64 KiB buffer in this one call; a MiB of zeros
    // shrinks to roughly a thousandth.
    deflate(&z, Z_SYNC_FLUSH);
    segment.resize(segment.size() - z.avail_out);
    deflateEnd(&z);
    const uLong one = adler32(1, reinterpret_cast<const Bytef *>(mib.data()), static_cast<uInt>(mib.size()));
    uLong sum = 1;
    std::string stream = "\x78\xda";
    for (uint64_t i = 0; i < mebibytes; ++i) {
        stream += segment;
        // Extends the checksum by a MiB from the two sums and the length alone, so the 4 GiB are
        // never hashed byte by byte.
        sum = adler32_combine(sum, one, kMiB);
    }
    // The length is given because the second byte is zero, which would otherwise end the string.
    stream += std::string("\x03\x00", 2);  // an empty final block
    // The zlib trailer is the Adler-32 of the decoded data, highest byte first.
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<char>(sum >> shift));
    return stream;
}

// More than 4 GiB of zeros, as x-gzip; "hashed" has an extracted checksum (a wrong one).
class LongZeros : public ::testing::Test {
protected:
    // The 8 MiB beyond 4 GiB bring the size to 4303355904 bytes, more than a 32-bit counter can
    // hold, so a position kept in one would wrap.
    static constexpr uint64_t kMebibytes = 4096 + 8;
    static constexpr uint64_t kSize = kMebibytes * kMiB;

    void SetUp() override {
        XarWriter writer("none");
        const std::string stream = zlibOfZeros(kMebibytes);
        const uint64_t at = writer.heapBytes(stream);
        // Both entries point at the same heap bytes and differ only in the checksum. Reads of
        // "hashed" therefore have to hash the output as well as decode it.
        auto data = [&](const std::string &checks) {
            return "<data><offset>" + std::to_string(at) + "</offset><length>" + std::to_string(stream.size()) +
                   "</length><size>" + std::to_string(kSize) + "</size><encoding style=\"application/x-gzip\"/>" +
                   checks + "</data>";
        };
        path_ = dir_.write("zeros.xar", writer.build(fileXml("zeros", "file", data("")) +
                                                    fileXml("hashed", "file", data("<extracted-checksum style=\"sha1\">" +
                                                                                   std::string(40, '0') +
                                                                                   "</extracted-checksum>"))));
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(LongZeros, DecodesPastFourGiB) {
    OpenArchive archive(path_);
    ASSERT_TRUE(archive);
    const auto reader = openReader(archive, "zeros");
    ASSERT_TRUE(reader);
    // Asks for 4 MiB from 3 MiB before the end, so 3 MiB are expected. Starting with the tail
    // makes the reader decode past 4 GiB before anything else.
    const auto tail = readAt(*reader, kSize - 3 * kMiB, 4 * kMiB);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(*tail == std::string(3 * kMiB, '\0'));
    // Back before 4 GiB, from a checkpoint saved on the way.
    EXPECT_TRUE(readAt(*reader, (uint64_t{4} << 30) - kMiB, 2 * kMiB) == std::string(2 * kMiB, '\0'));
}

// Reads that decode, hash or wait for a cursor all give up once the reader is cancelled.
TEST_F(LongZeros, CancelStopsReadsInProgress) {
    for (const char *entry : {"zeros", "hashed"}) {
        SCOPED_TRACE(entry);
        // Opened anew for each entry, so that nothing decoded or kept for the first can shorten
        // the reads of the second.
        OpenArchive archive(path_);
        ASSERT_TRUE(archive);
        const auto reader = openReader(archive, entry);
        ASSERT_TRUE(reader);
        std::vector<std::thread> readers;
        std::atomic<int> started = 0, failed = 0;
        for (int i = 0; i < 4; ++i)
            readers.emplace_back([&, i] {
                // Says only that the thread is running, not that its read has begun, which is what
                // the pause below allows for.
                ++started;
                // All at the end: one decodes, the others wait for it.
                if (!readAt(*reader, kSize - 1 - static_cast<uint64_t>(i), 1)) ++failed;
            });
        while (started < 4) std::this_thread::yield();
        // Gives the reads time to get under way, yet is far shorter than decoding 4 GiB takes. A
        // thread that is late still fails, because its read then meets a cancelled reader.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reader->cancel();
        // Joining comes before the count is read, and it keeps the reader and the counters, which
        // the threads use by reference, alive until they finish. A read that ignored the
        // cancellation would hold the test up here.
        for (std::thread &t : readers) t.join();
        EXPECT_EQ(failed, 4);
        // For "hashed" this also shows that the wrong checksum was not reached: a read that had
        // run to the end would have been Corrupt.
        EXPECT_EQ(reader->failure(), EntryReader::Failure::Cancelled);
        // Cancelled is not corrupt: the entry opens again.
        EXPECT_NE(openReader(archive, entry).get(), reader.get());
    }
}

}  // namespace
