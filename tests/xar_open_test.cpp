// Opening archives: what is accepted, and a table of hostile archives that must be refused
// without a crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/archive_handle.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

// Builds small xar archives with XarWriter, opens them through OpenArchive or xar_open, and
// asserts whether a handle comes back. Tests bend an archive by setting writer fields before
// build, since build turns them into the bytes. Refused cases sit in the kHostile table, whose
// rows make their bytes only when the loop in RefusesHostileArchives calls them. withWriter alters
// the header or the compressed TOC around a good document, while document wraps hand-written XML.
// Tests that go on to read entries assert the open first.
const std::string kOneFile = fileXml("a", "file");

TEST(XarOpen, AcceptsEveryTocChecksumKind) {
    for (const char *checksum : {"none", "sha1", "md5", "sha256", "sha512"}) {
        // Declared before the archive so that it is destroyed after it: locals go in reverse
        // order, and the directory must outlast the handle opened on a file in it.
        TempDir dir;
        XarWriter writer(checksum);
        OpenArchive archive(dir, writer.build(kOneFile));
        EXPECT_TRUE(archive) << checksum;
    }
}

TEST(XarOpen, AcceptsANamedDigestInAnExtendedHeader) {
    TempDir dir;
    XarWriter writer("sha256");
    writer.checksumCode = 3;
    // The explicit length keeps the NULs. Built from the literal alone, the string would stop at
    // the first NUL and hold 6 bytes; with 8, the header grows from 28 to 36.
    writer.headerExtra = std::string("sha256\0\0", 8);  // header size 36
    EXPECT_TRUE(OpenArchive(dir, writer.build(kOneFile)));
}

TEST(XarOpen, AcceptsATocWithoutEntries) {
    TempDir dir;
    OpenArchive archive(dir, XarWriter().build(""));
    // ASSERT rather than EXPECT, because entries() needs an open archive; a failed open ends the
    // test here.
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive.entries().empty());
}

TEST(XarOpen, RefusesWhatIsNotThere) {
    TempDir dir;
    EXPECT_EQ(xar_open((dir.path() / "missing.xar").c_str(), 0), nullptr);
    // A directory exists and has a valid path, so this case differs from the missing file above:
    // the refusal can't rest on the path lookup failing.
    EXPECT_EQ(xar_open(dir.path().c_str(), 0), nullptr);
    EXPECT_EQ(xar_open(nullptr, 0), nullptr);
    EXPECT_EQ(xar_close(nullptr), -1);
}

// One row of the table: a label printed on failure and a recipe for the bytes. Keeping a function
// instead of a finished string puts off the building until the test runs, so a row costs nothing
// while the table is initialised.
struct Hostile {
    const char *what;
    std::function<std::string()> make;
};

// Runs change before build, so the fields it sets are in place when the bytes are made. The
// default toc is looked up at each call, which leaves a valid one-entry TOC around the single
// thing a row alters.
std::string withWriter(const std::function<void(XarWriter &)> &change, const std::string &toc = kOneFile) {
    XarWriter writer;
    change(writer);
    return writer.build(toc);
}

// Uses "none" so the XML needs no checksum element. With a checksummed header, a TOC lacking one
// is refused for that alone, and a row about XML would pass for the wrong reason.
std::string document(const std::string &xml) { return XarWriter("none").buildDocument(xml); }

// Opens all the levels first and closes them afterwards, so each file element sits inside the one
// before. Each level is also one directory entry: nested(200) has 200 entries, the innermost 200
// deep.
std::string nested(int depth) {
    std::string xml = "<?xml version=\"1.0\"?><xar><toc>";
    for (int i = 0; i < depth; ++i) xml += "<file><name>d</name><type>directory</type>";
    for (int i = 0; i < depth; ++i) xml += "</file>";
    return xml + "</toc></xar>";
}

// Each of these gets NULL from xar_open, and never a crash or a read outside the file.
const Hostile kHostile[] = {
    {"an empty file", [] { return std::string(); }},
    {"a bad magic", [] { auto a = XarWriter().build(kOneFile); a[0] = 'y'; return a; }},
    {"a truncated header", [] { return XarWriter().build(kOneFile).substr(0, 20); }},
    {"a header size below 28", [] { return withWriter([](XarWriter &w) { w.headerSize = 20; }); }},
    {"a header size past the end", [] { return withWriter([](XarWriter &w) { w.headerSize = 65535; }).substr(0, 4096); }},
    {"a TOC length past the end", [] { return withWriter([](XarWriter &w) { w.tocCompressedLength = 1 << 20; }); }},
    {"a TOC length that overflows", [] { return withWriter([](XarWriter &w) { w.tocCompressedLength = UINT64_MAX - 10; }); }},
    {"a TOC length of zero", [] { return withWriter([](XarWriter &w) { w.tocCompressedLength = 0; }); }},
    {"a TOC length short of the stream", [] { return withWriter([](XarWriter &w) { w.tocCompressedLength = 10; }); }},
    {"an inflated length that lies low", [] { return withWriter([](XarWriter &w) { w.tocUncompressedLength = 50; }); }},
    {"an inflated length that lies high", [] { return withWriter([](XarWriter &w) { w.tocUncompressedLength = 1 << 20; }); }},
    {"an absurd inflated length", [] { return withWriter([](XarWriter &w) { w.tocUncompressedLength = UINT64_MAX; }); }},
    {"a TOC that is not zlib", [] { return withWriter([](XarWriter &w) { w.tocCompressed = std::string(100, 'x'); }); }},
    {"a zlib stream whose Adler-32 is wrong", [] { return withWriter([](XarWriter &w) { w.tocFlaw = ZlibFlaw::WrongAdler32; }); }},
    {"a zlib stream that needs a preset dictionary", [] { return withWriter([](XarWriter &w) { w.tocFlaw = ZlibFlaw::PresetDictionary; }); }},
    {"a zlib stream reaching back before its start", [] { return withWriter([](XarWriter &w) { w.tocFlaw = ZlibFlaw::ReachesBeforeTheStart; }); }},
    {"a gzip TOC", [] { return withWriter([](XarWriter &w) { w.tocFlaw = ZlibFlaw::Gzip; }); }},
    {"a raw deflate TOC", [] { return withWriter([](XarWriter &w) { w.tocFlaw = ZlibFlaw::RawDeflate; }); }},
    {"bytes after the zlib stream", [] { return withWriter([](XarWriter &w) { w.tocCompressedSuffix = "junk"; }); }},
    {"one byte after the zlib stream", [] { return withWriter([](XarWriter &w) { w.tocCompressedSuffix = "j"; }); }},
    {"two bytes after the zlib stream", [] { return withWriter([](XarWriter &w) { w.tocCompressedSuffix = "jj"; }); }},
    {"a TOC checksum that does not match", [] { return withWriter([](XarWriter &w) { w.corruptTocDigest = true; }); }},
    {"a header that switches the checksum off", [] { return withWriter([](XarWriter &w) { w.checksumCode = 0; }); }},
    {"a header that names another checksum", [] { return withWriter([](XarWriter &w) { w.checksumCode = 2; }); }},
    {"an unknown checksum kind", [] { return withWriter([](XarWriter &w) { w.checksumCode = 9; }); }},
    {"a named digest that is unknown", [] {
         // Five letters and three NULs make the same 8 bytes as the accepted sha256 header above,
         // so only the unknown name sets this row apart.
         return withWriter([](XarWriter &w) { w.checksumCode = 3; w.headerExtra = std::string("rot13\0\0\0", 8); });
     }},
    {"a named digest without its NUL", [] {
         // All 8 bytes are letters, so a reader looking for the end of the name must stop at the
         // end of the header and not run on into the TOC.
         return withWriter([](XarWriter &w) { w.checksumCode = 3; w.headerExtra = "sha1sha1"; });
     }},
    {"a checksum that points past the end", [] {
         // The default writer is used here, not document, because the header must announce a
         // checksum for the checksum element to be weighed against it.
         XarWriter w;
         return w.buildDocument("<xar><toc><checksum style=\"sha1\"><offset>99999</offset><size>20</size></checksum></toc></xar>");
     }},
    {"a checksum of the wrong size", [] {
         XarWriter w;
         // A SHA-1 digest takes 20 bytes, so a size of 16 contradicts the style even though the
         // offset is 0.
         return w.buildDocument("<xar><toc><checksum style=\"sha1\"><offset>0</offset><size>16</size></checksum></toc></xar>");
     }},
    {"a checksum offset that is not decimal", [] {
         XarWriter w;
         // A parser that detects the base would read 0x0 as 0, a fitting offset, and the size of
         // 20 is right too. Only the spelling of the number is left to cause the refusal.
         return w.buildDocument("<xar><toc><checksum style=\"sha1\"><offset>0x0</offset><size>20</size></checksum></toc></xar>");
     }},
    {"a checksummed header whose TOC has no checksum", [] { return XarWriter().buildDocument("<xar><toc/></xar>"); }},
    {"a signature without a checksum", [] {
         return document("<xar><toc><signature style=\"RSA\"><offset>0</offset><size>256</size></signature></toc></xar>");
     }},
    {"a DOCTYPE", [] { return document("<!DOCTYPE xar [<!ENTITY e \"x\">]><xar><toc/></xar>"); }},
    {"an entity bomb", [] {
         // Expanded, b is just six times ten letters, 60 bytes. A limit on expanded size would
         // hardly notice that, so the row expects the refusal without a huge expansion.
         return document("<!DOCTYPE xar [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
                         "<xar><toc><file><name>&b;</name></file></toc></xar>");
     }},
    {"an external entity", [] { return document("<!DOCTYPE xar SYSTEM \"/etc/passwd\"><xar><toc/></xar>"); }},
    {"nesting deeper than 256", [] { return document(nested(300)); }},
    {"a root that is not xar", [] { return document("<rax><toc/></rax>"); }},
    {"no toc", [] { return document("<xar><subdoc/></xar>"); }},
    {"two tocs", [] { return document("<xar><toc/><toc/></xar>"); }},
    {"two roots", [] { return document("<xar><toc/></xar><xar/>"); }},
    {"mismatched tags", [] { return document("<xar><toc><file><name>a</file></name></toc></xar>"); }},
    {"an unclosed entry", [] { return document("<xar><toc><file><name>a</name></toc></xar>"); }},
    {"a truncated document", [] { return document("<xar><toc><file><name>a</name>"); }},
    {"text outside the root", [] { return document("junk<xar><toc/></xar>"); }},
    {"malformed XML inside an entry", [] { return document("<xar><toc><file><name a=>x</name></file></toc></xar>"); }},
    {"a '<' inside a tag", [] { return document("<xar><toc><file <name>x</name></file></toc></xar>"); }},
    {"not XML at all", [] { return document("\x01\x02\x03 binary"); }},
};

TEST(XarOpen, RefusesHostileArchives) {
    // EXPECT lets the loop go on after a row that opens, so one run reports every such row by its
    // label.
    for (const Hostile &hostile : kHostile) {
        TempDir dir;
        OpenArchive archive(dir, hostile.make());
        EXPECT_FALSE(archive) << hostile.what;
    }
}

TEST(XarOpen, RefusesADecompressionBombInTheToc) {
    // 64 MiB of zeros inflate from 64 KiB, but the header says the TOC is short.
    TempDir dir;
    XarWriter writer;
    // Replaces the compressed stream with one that inflates to 64 << 20 = 67,108,864 spaces.
    writer.tocCompressed = compressZlib(std::string(64 << 20, ' '));
    EXPECT_FALSE(OpenArchive(dir, writer.build(kOneFile)));
}

TEST(XarOpen, TakesNamesAsLongAsFusePassesOn) {
    // 1024 bytes: what FUSE passes on, and more than macOS's longest name (255 UTF-16 units).
    std::string cjk;
    while (cjk.size() + 3 <= 1024) cjk += "\xE5\x90\x8D";  // 名
    struct Row {
        const char *what;
        std::string name;
        bool opens;
    };
    // The limit counts decoded bytes: 1024 and 1025 bytes both take 342 base64 groups, or 1368
    // characters, yet only the first opens. The CJK name stops at 341 × 3 = 1023 bytes, as one
    // more character would make 1026. Of two name elements the later one counts, so an overlong
    // name is harmless when a short one follows. The last row is refused although its text is
    // mostly blanks.
    const Row rows[] = {
        {"1024 bytes", "<name>" + std::string(1024, 'n') + "</name>", true},
        {"1025 bytes", "<name>" + std::string(1025, 'n') + "</name>", false},
        {"341 CJK characters", "<name>" + cjk + "</name>", true},
        {"1024 bytes in base64", "<name enctype=\"base64\">" + base64(std::string(1024, 'n')) + "</name>", true},
        {"1025 bytes in base64", "<name enctype=\"base64\">" + base64(std::string(1025, 'n')) + "</name>", false},
        {"1025 bytes after a short one", "<name>a</name><name>" + std::string(1025, 'n') + "</name>", false},
        {"1025 bytes before a short one", "<name>" + std::string(1025, 'n') + "</name><name>a</name>", true},
        {"a name element of 20,000 bytes", "<name>" + std::string(20000, ' ') + "a</name>", false},
    };
    for (const Row &row : rows) {
        TempDir dir;
        OpenArchive archive(dir, XarWriter().build("<file>" + row.name + "<type>file</type></file>"));
        // EXPECT_EQ compares plain values, so the archive is turned into a bool explicitly;
        // EXPECT_TRUE would do that by itself.
        EXPECT_EQ(static_cast<bool>(archive), row.opens) << row.what;
    }
}

TEST(XarOpen, ReadsNestingUpToTheLimit) {
    TempDir dir;
    OpenArchive archive(dir, document(nested(200)));
    ASSERT_TRUE(archive);
    // The count shows that every level became an entry, the innermost included, and that nothing
    // was dropped quietly on the way down.
    EXPECT_EQ(archive.entries().size(), 200u);
}

}  // namespace
