// Extraction: every encoding, the checks on what is read, and hostile data entries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <xar/extended_attributes.h>

#include "support/archive_handle.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

// The seed is fixed, so the same size gives the same bytes on each call and a failure can be
// repeated. Text and noise alternate in blocks of 1024 bytes, the text being a 16-character line.
// The noise is drawn in order, so a shorter sample is a prefix of a longer one.
std::string sampleBytes(size_t size) {
    std::mt19937 random(42);
    std::string bytes(size, '\0');
    // Half text, half noise, so that every codec has work of both kinds.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = i % 2048 < 1024 ? "pelto reads xar\n"[i % 16] : static_cast<char>(random());
    return bytes;
}

// Sixteen archives are built, four checksum kinds times four encodings, each with a new writer and
// directory, so that a failure names one combination. At 300 KiB the content is long enough to
// hold both kinds of block many times over.
TEST(XarExtract, DecodesEveryEncodingWithEveryChecksum) {
    const std::string content = sampleBytes(300 * 1024);
    for (const char *checksum : {"none", "sha1", "md5", "sha256"}) {
        for (Encoding encoding : {Encoding::Raw, Encoding::Gzip, Encoding::Bzip2, Encoding::Xz}) {
            TempDir dir;
            XarWriter writer(checksum);
            const std::string data = writer.data(content, encoding);
            OpenArchive archive(dir, writer.build(fileXml("f", "file", data)));
            ASSERT_TRUE(archive) << checksum;
            EXPECT_EQ(archive.extract(archive.entry("f")), content)
                << checksum << " encoding " << static_cast<int>(encoding);
        }
    }
}

TEST(XarExtract, AnswersEntriesWithoutData) {
    TempDir dir;
    XarWriter writer;
    // "empty" has no data element at all, while "zero" has one that describes no bytes. Both must
    // count as successful extractions of nothing, unlike the directory and the symlink, which have
    // no data to give.
    const std::string toc = fileXml("empty", "file") + fileXml("dir", "directory") +
                            fileXml("link", "symlink", "<link type=\"broken\">x</link>") +
                            fileXml("zero", "file", writer.data(""));
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);

    char sentinel = 0;
    // Both outputs start with recognisable values: the size must be overwritten with 0 while the
    // pointer must not change. As it still points at a local variable, it must not be freed here.
    char *buffer = &sentinel;
    size_t size = 99;
    EXPECT_EQ(xar_extract_tobuffersz(archive.get(), archive.entry("empty"), &buffer, &size), 0);
    EXPECT_EQ(buffer, &sentinel) << "an empty file leaves the buffer untouched";
    EXPECT_EQ(size, 0u);
    // A directory and a symlink fail to extract, so a caller can tell them from an empty file.
    EXPECT_EQ(archive.extract(archive.entry("dir")), std::nullopt);
    EXPECT_EQ(archive.extract(archive.entry("link")), std::nullopt);
    EXPECT_EQ(archive.extract(archive.entry("zero")), "");
}

// Hard links as libxar, Apple's xar and bsdtar write them: the member holding the data is
// marked link="original", the others name its id, whichever comes first in the document.
// Every member of a set of more than one shares its number and size.
TEST(XarExtract, HardLinksReadTheirOriginalsData) {
    TempDir dir;
    XarWriter writer;
    // The id comes with its own quotes, so that an entry can be written with single quotes or with
    // a further attribute behind the id, as quoted-id is below.
    auto entry = [](const std::string &id, const std::string &name, const std::string &type,
                    const std::string &extra = "") {
        return "<file id=" + id + "><name>" + name + "</name>" + type + extra + "</file>";
    };
    auto link = [](const std::string &to) { return "<type link=\"" + to + "\">hardlink</type>"; };
    const std::string original = "<type link=\"original\">hardlink</type>";
    // Id 20 is used twice, and links to it lead to the first, which leaves duplicate-id alone in a
    // set of its own. The links come before, after and below their original, so none can be
    // resolved until the whole document has been read. One id is written with a character
    // reference and must match as 70 once decoded.
    const std::string toc =
        entry("\"10\"", "member-before", link("20")) +
        entry("\"20\"", "original", original, writer.data("the data", Encoding::Gzip)) +
        entry("\"21\"", "member-after", link("20")) +
        entry("\"20\"", "duplicate-id", original, writer.data("not this")) +
        entry("\"30\"", "empty-original", original) + entry("\"31\"", "empty-member", link("30")) +
        entry("\"40\"", "orphan", link("99")) + entry("\"41\"", "self", link("41")) +
        entry("\"50\"", "plain", "<type>file</type>", writer.data("plain")) +
        entry("\"51\"", "to-plain", link("50")) + entry("\"52\"", "to-member", link("21")) +
        entry("\"60\"", "no-link", "<type>hardlink</type>", writer.data("its own")) +
        entry("\"&#55;0\"", "entity-id", original, writer.data("decoded id")) +
        entry("\"71\"", "to-entity-id", link("70")) +
        entry("'80' mode=\"x\"", "quoted-id", "<type link='original'>hardlink</type>", writer.data("quoted")) +
        entry("\"81\"", "to-quoted-id", link("80")) +
        entry("\"90\"", "dir", "<type>directory</type>", entry("\"91\"", "inner", link("20")));
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);
    // For the set of id 20 the four members are original, member-before, member-after and
    // dir/inner. to-member does not count, as it names 21, which is itself only a link. An
    // original without links has one member and the number 0.
    const struct {
        const char *path;
        std::optional<std::string> data;
        const char *original;  // what xar_hardlink_original answers; nullptr for nothing
        uint32_t members;      // of its set, as xar_hardlink_set answers
        const char *set;       // whose set's number it shares; nullptr for none (0)
    } cases[] = {
        {"original", "the data", "original", 4, "original"},
        {"member-before", "the data", "original", 4, "original"},
        {"member-after", "the data", "original", 4, "original"},
        {"dir/inner", "the data", "original", 4, "original"},
        {"duplicate-id", "not this", "duplicate-id", 1, nullptr},
        {"empty-original", "", "empty-original", 2, "empty-original"},
        {"empty-member", "", "empty-original", 2, "empty-original"},
        {"orphan", std::nullopt, nullptr, 1, nullptr},
        {"self", std::nullopt, nullptr, 1, nullptr},
        {"to-plain", std::nullopt, nullptr, 1, nullptr},   // only a marked original is one
        {"to-member", std::nullopt, nullptr, 1, nullptr},  // a link never leads to another link
        {"plain", "plain", "plain", 1, nullptr},
        {"no-link", "its own", "no-link", 1, nullptr},
        {"to-entity-id", "decoded id", "entity-id", 2, "entity-id"},
        {"to-quoted-id", "quoted", "quoted-id", 2, "quoted-id"},
    };
    // Both outputs start at 99, a value that none of the cases expects, so an output left
    // unwritten shows as a failure.
    const auto setOf = [&](xar_file_t file) {
        uint32_t number = 99, members = 99;
        EXPECT_EQ(xar_hardlink_set(archive.get(), file, &number, &members), 0);
        return std::pair(number, members);
    };
    std::map<uint32_t, std::string> sets;  // each number names one original's set
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        xar_file_t file = archive.entry(c.path);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(archive.extract(file), c.data);
        EXPECT_EQ(xar_hardlink_original(archive.get(), file), c.original ? archive.entry(c.original) : nullptr);
        const auto [number, members] = setOf(file);
        EXPECT_EQ(members, c.members);
        // The number is nonzero exactly when the entry shares a set with another, so callers can
        // use 0 to mean that there is nothing to link.
        EXPECT_EQ(number != 0, c.set != nullptr);
        if (c.set) {
            EXPECT_EQ(number, setOf(archive.entry(c.set)).first) << "shared with its original";
            // emplace leaves an existing number alone and returns what was stored first. If two
            // different sets were given the same number, the second would find the first one's
            // name here and fail.
            EXPECT_EQ(sets.emplace(number, c.set).first->second, c.set) << "no other set's";
        }
    }
    // Four originals have links that reach them: those with the ids 20, 30, 70 and 80.
    EXPECT_EQ(sets.size(), 4u);
    uint32_t number = 0, members = 0;
    // A null archive or a null entry is answered with the failure value, -1 or null, and not
    // dereferenced.
    EXPECT_EQ(xar_hardlink_set(nullptr, archive.entry("original"), &number, &members), -1);
    EXPECT_EQ(xar_hardlink_set(archive.get(), nullptr, &number, &members), -1);
    EXPECT_EQ(xar_hardlink_original(nullptr, archive.entry("original")), nullptr);
    EXPECT_EQ(xar_hardlink_original(archive.get(), nullptr), nullptr);
}

// Whether any entry has an <ea>: an element of that name deeper in an entry is none.
TEST(XarExtract, KnowsWhetherAnyEntryHasExtendedAttributes) {
    // An empty <ea/> counts as present, since the question is whether the element exists and not
    // whether it has a name or a value. The nested directory case needs the search to reach
    // entries below the top level.
    const struct {
        const char *what;
        std::string toc;
        int32_t present;
    } cases[] = {
        {"none", fileXml("f", "file") + fileXml("d", "directory", fileXml("g", "file")), 0},
        {"the last entry's, in a directory",
         fileXml("f", "file") + fileXml("d", "directory", fileXml("g", "file", "<ea><name>user.a</name></ea>")), 1},
        {"an empty one", fileXml("f", "file", "<ea/>"), 1},
        {"one named so inside another element", fileXml("f", "file", "<finder><ea>not one</ea></finder>"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        OpenArchive archive(dir, XarWriter().build(c.toc));
        ASSERT_TRUE(archive);
        EXPECT_EQ(xar_ea_present(archive.get()), c.present);
    }
    // Without an archive the answer is 0, the same as for one that has no attributes, so this call
    // has no separate value for an error.
    EXPECT_EQ(xar_ea_present(nullptr), 0);
}

// <ea> elements: names as written (base64 too), values decoded and checked like data.
TEST(XarExtract, ExtendedAttributesAreNamedAndExtractedLikeData) {
    TempDir dir;
    XarWriter writer;
    // An <ea> is shaped like <data>: the writer's element with its name added and renamed.
    auto ea = [&](const std::string &name, const std::string &data) {
        std::string element = data;
        // The 6 characters of the opening data tag make way for the new one, and below the 7 of
        // the closing tag do. This relies on the writer's element starting with a plain <data> and
        // ending with </data>.
        element.replace(0, 6, "<ea id=\"0\">" + name);
        element.replace(element.size() - 7, 7, "</ea>");
        return element;
    };
    // The file's own data stands beside its attributes, to show that neither is taken for the
    // other. One attribute has a wrong checksum, one has a name but no value, and the last has a
    // value but no name.
    const std::string toc = fileXml(
        "f", "file",
        writer.data("the file's own") + ea("<name>com.apple.quarantine</name>", writer.data("0081;quarantined", Encoding::Gzip)) +
            ea("<name enctype=\"base64\">dXNlci7lkI3liY0=</name>", writer.data("named in base64")) +
            ea("<name>user.bad</name>", corruptData(writer, "a wrong checksum")) + "<ea><name>user.empty</name></ea>" +
            ea("", writer.data("no name")));
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);
    xar_file_t file = archive.entry("f");
    // A null value stands for a failed extraction. The attribute with the wrong checksum still has
    // its name listed, the one without data gives an empty value, and the one without a name
    // answers with an empty string and not with null.
    const struct {
        const char *name;
        std::optional<std::string> value;
    } cases[] = {
        {"com.apple.quarantine", "0081;quarantined"}, {"user.名前", "named in base64"}, {"user.bad", std::nullopt},
        {"user.empty", ""}, {"", "no name"},
    };
    uint32_t index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(index);
        // The assertion comes first because null means that there is no attribute at this index,
        // which differs from an empty name.
        ASSERT_NE(xar_ea_name(file, index), nullptr);
        EXPECT_STREQ(xar_ea_name(file, index), c.name);
        char *buffer = nullptr;
        size_t size = 0;
        const int32_t status = xar_ea_extract_tobuffersz(archive.get(), file, index, &buffer, &size);
        // The buffer may still be null when the value is empty, as for user.empty, and a string
        // must not be built from a null pointer.
        EXPECT_EQ(status == 0 ? std::optional<std::string>(std::string(buffer ? buffer : "", size)) : std::nullopt, c.value);
        if (status != 0) {
            // A failed extraction hands out no buffer, so a caller has nothing to release; freeing
            // null below does nothing.
            EXPECT_EQ(buffer, nullptr);
        }
        std::free(buffer);
        ++index;
    }
    // The index is now 5, one past the last attribute. A null name marks the end, which is how a
    // caller can list attributes without knowing their count.
    EXPECT_EQ(xar_ea_name(file, index), nullptr);
    char *buffer = nullptr;
    size_t size = 0;
    EXPECT_EQ(xar_ea_extract_tobuffersz(archive.get(), file, index, &buffer, &size), -1);
    EXPECT_EQ(archive.extract(file), "the file's own") << "the data is still the <data>";
    EXPECT_EQ(xar_ea_name(nullptr, 0), nullptr);
    EXPECT_EQ(xar_ea_extract_tobuffersz(nullptr, file, 0, &buffer, &size), -1);
}

// By name: thousands found in one pass, each name once in the order it first appears, the
// last of several counting, and sizes as the TOC records them.
TEST(XarExtract, ExtendedAttributesAreFoundByName) {
    TempDir dir;
    XarWriter writer;
    // "dup" is opened here and written twice more after the 5000 others, so its first and last
    // appearances lie far apart. The attribute without a name must not be listed, and the size
    // "12x" is not a number.
    std::string eas = eaXml("dup", writer.data("first")) + eaXml("", writer.data("unnamed")) +
                      "<ea><name>sizeless</name></ea><ea><name>odd size</name><size>12x</size></ea>";
    // "dup" stays in first place although the value that counts comes last, and nothing stands
    // here for the unnamed attribute.
    std::vector<std::string> expected = {"dup", "sizeless", "odd size"};
    for (int i = 0; i < 5000; ++i) {
        expected.push_back("n" + std::to_string(i));
        eas += "<ea><name>" + expected.back() + "</name></ea>";
    }
    eas += eaXml("dup", writer.data("second")) + eaXml("dup", writer.data("third", Encoding::Gzip));
    OpenArchive archive(dir, writer.build(fileXml("f", "file", eas) + fileXml("none", "file", writer.data("x"))));
    ASSERT_TRUE(archive);
    // The attributes are collected from the entry once, and the lookups below all go through this
    // one object.
    const xar::ExtendedAttributes attributes(archive.entry("f"));
    EXPECT_EQ(std::vector<std::string>(attributes.names().begin(), attributes.names().end()), expected);
    // The empty function given as the question means that the extraction is not asked to stop.
    // Anything but Done becomes nullopt, and the bytes are copied out before the buffer is freed.
    auto value = [&](const xar::ExtendedAttributes::Attribute &attribute) -> std::optional<std::string> {
        char *buffer = nullptr;
        size_t size = 0;
        if (xar::extractAttribute(archive.get(), archive.entry("f"), attribute, {}, &buffer, &size) !=
            xar::AttributeExtraction::Done)
            return std::nullopt;
        std::string bytes(buffer ? buffer : "", size);
        std::free(buffer);
        return bytes;
    };
    // The size is that of the decoded value: "third" is 5 bytes however long its gzip stream is.
    // An attribute without data has the size 0, while one whose size cannot be read has none and
    // cannot be extracted either.
    const struct {
        const char *name;
        std::optional<uint64_t> size;
        std::optional<std::string> value;
    } cases[] = {
        {"dup", 5, "third"},  // the last of the three
        {"sizeless", 0, ""},
        {"odd size", std::nullopt, std::nullopt},
        {"n0", 0, ""},
        {"n4999", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const xar::ExtendedAttributes::Attribute *attribute = attributes.find(c.name);
        ASSERT_NE(attribute, nullptr);
        EXPECT_EQ(attribute->name, c.name);
        EXPECT_EQ(attribute->size, c.size);
        EXPECT_EQ(value(*attribute), c.value);
    }
    for (const std::string &name : expected) EXPECT_NE(attributes.find(name), nullptr) << name;
    // These names must not be found: the empty one, although an unnamed attribute exists, the
    // number just past the last, two that are only prefixes of real names, and "unnamed", which is
    // a value and not a name.
    for (const char *name : {"", "n5000", "n", "unnamed", "du"}) EXPECT_EQ(attributes.find(name), nullptr) << name;
    // An entry with data but no attributes, and a null entry, both give an empty list, so callers
    // need no check of their own before building one.
    EXPECT_TRUE(xar::ExtendedAttributes(archive.entry("none")).names().empty());
    EXPECT_TRUE(xar::ExtendedAttributes(nullptr).names().empty());
}

// A value whose heap input runs far longer than what it decodes to (xz stream padding) is
// asked about at every piece of input, and ends as soon as its caller says stop.
TEST(XarExtract, AnAttributesExtractionStopsWhenAsked) {
    TempDir dir;
    XarWriter writer("none");  // a checksum of the stream alone would not match its padding
    const std::string value = "a value";
    // The element's length is raised by the 4 MiB that the next line appends to the heap. The
    // value's own bytes must be written first, so that the padding follows the stream directly.
    // The xz format wants padding in multiples of four zero bytes, which 4 MiB meets.
    const std::string data = lengthened(writer.data(value, Encoding::Xz), 4 << 20);
    writer.heapBytes(std::string(4 << 20, '\0'));  // padding after the stream, 64 pieces of input
    OpenArchive archive(dir, writer.build(fileXml("f", "file", eaXml("slow", data))));
    ASSERT_TRUE(archive);
    xar_file_t file = archive.entry("f");
    const xar::ExtendedAttributes attributes(file);
    ASSERT_NE(attributes.find("slow"), nullptr);
    const struct {
        int stopAt;  // the question answered "stop"; 0 for none
        xar::AttributeExtraction outcome;
    } cases[] = {{0, xar::AttributeExtraction::Done}, {1, xar::AttributeExtraction::Stopped},
                 {40, xar::AttributeExtraction::Stopped}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stopAt);
        int asked = 0;
        char *buffer = nullptr;
        size_t size = 0;
        // The question counts its own calls and answers true on call number stopAt. The count is 1
        // at the first call, so a stopAt of 0 is never met and the extraction runs to its end.
        const auto outcome = xar::extractAttribute(archive.get(), file, *attributes.find("slow"),
                                                   [&] { return ++asked == c.stopAt; }, &buffer, &size);
        EXPECT_EQ(outcome, c.outcome);
        if (c.stopAt) {
            EXPECT_EQ(asked, c.stopAt) << "no question after the stop";
            // A stopped extraction gives no partial value, even when it had already decoded some
            // of it.
            EXPECT_EQ(buffer, nullptr);
        } else {
            // The value is 7 bytes and decoded early, so this many questions can only come from
            // the padding: 4 MiB in 64 pieces of 64 KiB.
            EXPECT_GE(asked, 64);
            EXPECT_EQ(std::string(buffer, size), value);
        }
        std::free(buffer);
    }
}

// A <data> element for bytes already in the heap.
std::string dataXml(uint64_t offset, const std::string &length, const std::string &size,
                    const std::string &style, const std::string &checksums = "") {
    // Length and size are taken as text, so that the cases can write what is no number, such as
    // "-1" or a digit string followed by a letter. The offset is a number because it normally
    // comes straight from the writer.
    return "<data><offset>" + std::to_string(offset) + "</offset><length>" + length +
           "</length><size>" + size + "</size><encoding style=\"" + style + "\"/>" + checksums +
           "</data>";
}

TEST(XarExtract, RefusesBadDataEntries) {
    const std::string content = "hello, world\n";
    const std::string zlib = compressZlib(content);
    const std::string n = std::to_string(content.size());
    const std::string zn = std::to_string(zlib.size());
    const std::string raw = "application/octet-stream", gzip = "application/x-gzip";
    // The archived checksum covers the bytes as they lie in the heap and the extracted one the
    // decoded bytes. For a raw entry the two are the same, which is why the good pair below uses
    // one digest twice.
    auto sums = [](const std::string &archived, const std::string &extracted) {
        return "<archived-checksum style=\"sha1\">" + archived + "</archived-checksum>" +
               "<extracted-checksum style=\"sha1\">" + extracted + "</extracted-checksum>";
    };
    const std::string good = sums(hexDigest("sha1", content), hexDigest("sha1", content));

    struct Case {
        const char *what;
        // This is a function because the offset is known only once the bytes are in the heap of
        // the writer that will build the archive. Each case therefore gets a new writer and runs
        // before the build.
        std::function<std::string(XarWriter &)> data;  // the <data> element, heap written
        bool succeeds;
    };
    // The cases expected to succeed show that the helpers produce valid entries, so that the
    // refusals below come from the one thing each case changes.
    const Case cases[] = {
        {"a good raw entry", [&](XarWriter &w) { return dataXml(w.heapBytes(content), n, n, raw, good); }, true},
        {"upper-case checksums", [&](XarWriter &w) {
             // Digests are hexadecimal text and must match whatever the case of their letters.
             std::string upper = hexDigest("sha1", content);
             for (char &c : upper) c = static_cast<char>(toupper(c));
             return dataXml(w.heapBytes(content), n, n, raw, sums(upper, upper));
         }, true},
        {"no encoding element", [&](XarWriter &w) {
             // Without an encoding element the bytes are taken as raw.
             return "<data><offset>" + std::to_string(w.heapBytes(content)) + "</offset><length>" + n +
                    "</length><size>" + n + "</size></data>";
         }, true},
        {"a raw entry shorter than its size", [&](XarWriter &w) { return dataXml(w.heapBytes(content), "5", n, raw); }, false},
        {"a raw entry longer than its size", [&](XarWriter &w) { return dataXml(w.heapBytes(content), n, "5", raw); }, false},
        {"a gzip entry that decodes long", [&](XarWriter &w) { return dataXml(w.heapBytes(zlib), zn, "5", gzip); }, false},
        {"a gzip entry that decodes short", [&](XarWriter &w) { return dataXml(w.heapBytes(zlib), zn, "100", gzip); }, false},
        {"a gzip entry cut short", [&](XarWriter &w) {
             // A zlib stream ends in a 4-byte Adler-32 check value. Cutting just that off leaves
             // all the content decodable, so the entry is refused for an unfinished stream and not
             // for missing data.
             return dataXml(w.heapBytes(zlib), std::to_string(zlib.size() - 4), n, gzip);
         }, false},
        {"bytes after the compressed stream", [&](XarWriter &w) {
             // The stream is whole and decodes to the recorded size; only the 4 bytes left over in
             // the recorded length make the entry bad.
             return dataXml(w.heapBytes(zlib + "junk"), std::to_string(zlib.size() + 4), n, gzip);
         }, false},
        {"corrupt compressed bytes", [&](XarWriter &w) {
             std::string bad = zlib;
             // The zlib header is 2 bytes long, so byte 4 lies in the deflate data behind it.
             bad[4] = static_cast<char>(bad[4] ^ 0x55);
             return dataXml(w.heapBytes(bad), zn, n, gzip);
         }, false},
        {"real gzip labelled x-gzip", [&](XarWriter &w) { return dataXml(w.heapBytes("\x1f\x8b\x08\x00junk"), "8", n, gzip); }, false},
        {"an archived checksum that does not match", [&](XarWriter &w) {
             // Forty zeros have the length of a SHA-1 digest, so the refusal comes from comparing
             // the digest and not from its form. The extracted checksum is right here, and the
             // next case turns this round.
             return dataXml(w.heapBytes(content), n, n, raw, sums(std::string(40, '0'), hexDigest("sha1", content)));
         }, false},
        {"an extracted checksum that does not match", [&](XarWriter &w) {
             return dataXml(w.heapBytes(content), n, n, raw, sums(hexDigest("sha1", content), std::string(40, '0')));
         }, false},
        {"a checksum of an unknown kind", [&](XarWriter &w) {
             // A checksum that cannot be computed makes the extraction fail. Skipping it would
             // hand out data as checked when nothing had checked it.
             return dataXml(w.heapBytes(content), n, n, raw, "<archived-checksum style=\"crc99\">00</archived-checksum>");
         }, false},
        {"a checksum without its kind", [&](XarWriter &w) {
             return dataXml(w.heapBytes(content), n, n, raw, "<archived-checksum>00</archived-checksum>");
         }, false},
        {"an empty checksum", [&](XarWriter &w) {
             return dataXml(w.heapBytes(content), n, n, raw, "<archived-checksum style=\"sha1\"/>");
         }, false},
        {"an unknown encoding", [&](XarWriter &w) { return dataXml(w.heapBytes(content), n, n, "application/x-rar"); }, false},
        {"an offset past the end", [&](XarWriter &) { return dataXml(1 << 20, n, n, raw); }, false},
        {"a range that runs past the end", [&](XarWriter &w) { return dataXml(w.heapBytes(content), "1000", "1000", raw); }, false},
        {"an offset and length that overflow", [&](XarWriter &w) {
             // The length is the largest 64-bit number, so 20 plus the length wraps round to 19. A
             // check that simply added the two would take that for a range inside the file.
             w.heapBytes(content);
             return dataXml(20, "18446744073709551615", n, gzip);
         }, false},
        {"a negative length", [&](XarWriter &w) { return dataXml(w.heapBytes(content), "-1", n, raw); }, false},
        {"a hexadecimal offset", [&](XarWriter &w) {
             // Hexadecimal 14 is 20, but numbers in the TOC are read as decimal digits only, so
             // this is no offset at all.
             w.heapBytes(content);
             return "<data><offset>0x14</offset><length>" + n + "</length><size>" + n + "</size></data>";
         }, false},
        {"a missing offset", [&](XarWriter &w) {
             w.heapBytes(content);
             return "<data><length>" + n + "</length><size>" + n + "</size></data>";
         }, false},
        {"a size with junk", [&](XarWriter &w) { return dataXml(w.heapBytes(content), n, n + "x", raw); }, false},
        {"an absurd size", [&](XarWriter &w) { return dataXml(w.heapBytes(zlib), zn, "1152921504606846976", gzip); }, false},
        {"a size past the machine's memory", [&](XarWriter &w) {
             // The limit depends on the machine, so it is worked out when the test runs: pages
             // times page size, plus one byte. A buffer of that size must be refused even though
             // the number itself is well formed.
             const auto physical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
             return dataXml(w.heapBytes(zlib), zn, std::to_string(physical + 1), gzip);
         }, false},
        {"a size that overflows", [&](XarWriter &w) { return dataXml(w.heapBytes(zlib), zn, "99999999999999999999", gzip); }, false},
    };
    for (const Case &c : cases) {
        TempDir dir;
        XarWriter writer;
        const std::string data = c.data(writer);
        OpenArchive archive(dir, writer.build(fileXml("f", "file", data)));
        // Even with a bad data element the archive must open; the refusal belongs to the
        // extraction of that entry, so one bad entry does not cost the others.
        ASSERT_TRUE(archive) << c.what;
        const auto extracted = archive.extract(archive.entry("f"));
        if (c.succeeds)
            EXPECT_EQ(extracted, content) << c.what;
        else
            EXPECT_EQ(extracted, std::nullopt) << c.what;
    }
}

// Large entries have their checksums computed beside the decoding; both must still be
// checked, whichever is wrong. Very repetitive data decodes into a block that grows, with
// the checksums computed on the caller's thread.
TEST(XarExtract, ChecksLargeEntriesAsWell) {
    // The odd 3 bytes keep the length from being a multiple of any power-of-two block, so a last
    // partial block has to be checksummed as well.
    const std::string noise = sampleBytes(9 * 1024 * 1024 + 3);
    std::string repetitive;
    while (repetitive.size() < 9 * 1024 * 1024) repetitive += "the same line again and again\n";
    const std::string zeros(40, '0');
    // The cast gives both pointers the type const std::string *. Without it the braces would hold
    // two different types and the loop would not compile.
    for (const std::string *content : {&noise, static_cast<const std::string *>(&repetitive)})
    for (Encoding encoding : {Encoding::Raw, Encoding::Gzip, Encoding::Xz}) {
        SCOPED_TRACE(static_cast<int>(encoding));
        SCOPED_TRACE(content == &noise ? "noise" : "repetitive");
        XarWriter writer;
        const std::string good = writer.data(*content, encoding);
        // The search leaves out the closing bracket because the tag carries a style attribute; the
        // text starts after the next '>'. Exactly 40 characters are replaced, which fits a SHA-1
        // digest and would damage the element with any other length.
        auto withDigest = [&](const char *element) {
            std::string data = good;
            const size_t open = data.find(std::string("<") + element);
            const size_t text = data.find('>', open) + 1;
            data.replace(text, 40, zeros);
            return data;
        };
        // All three entries point at the same bytes in the heap, since only the element's text is
        // copied and changed. Each bad entry has one wrong digest and one right one, so neither
        // check can stand in for the other.
        const std::string toc = fileXml("good", "file", good) +
                                fileXml("badArchived", "file", withDigest("archived-checksum")) +
                                fileXml("badExtracted", "file", withDigest("extracted-checksum"));
        TempDir dir;
        OpenArchive archive(dir, writer.build(toc));
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive.extract(archive.entry("good")), *content);
        EXPECT_EQ(archive.extract(archive.entry("badArchived")), std::nullopt);
        EXPECT_EQ(archive.extract(archive.entry("badExtracted")), std::nullopt);
    }
    // A stream that ends early stops the checking thread too.
    XarWriter writer("sha1");
    // The recorded size is raised by 100 bytes below, so the decoder reaches the end of its stream
    // while more data is still expected. The extraction must then fail and return, not wait for
    // bytes that cannot come.
    std::string data = writer.data(noise, Encoding::Gzip);
    const std::string size = "<size>" + std::to_string(noise.size()) + "</size>";
    data.replace(data.find(size), size.size(), "<size>" + std::to_string(noise.size() + 100) + "</size>");
    TempDir dir;
    OpenArchive archive(dir, writer.build(fileXml("short", "file", data)));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive.extract(archive.entry("short")), std::nullopt);
}

TEST(XarExtract, StopsDecompressionBombsAtTheRecordedSize) {
    // 16 MiB of zeros in a few KiB: each codec must stop at the recorded size and fail,
    // never decode the rest into memory.
    const std::string zeros(16 << 20, '\0');
    for (Encoding encoding : {Encoding::Gzip, Encoding::Bzip2, Encoding::Xz}) {
        TempDir dir;
        // Without checksums, the size is the one thing left that can make these extractions fail.
        XarWriter writer("none");
        std::string data = writer.data(zeros, encoding);
        const std::string full = "<size>" + std::to_string(zeros.size()) + "</size>";
        // The stream still holds 16777216 bytes of output but the entry now promises 4096, so the
        // decoder has more to give when its room is used up.
        data.replace(data.find(full), full.size(), "<size>4096</size>");
        OpenArchive archive(dir, writer.build(fileXml("bomb", "file", data)));
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive.extract(archive.entry("bomb")), std::nullopt) << static_cast<int>(encoding);
    }
}

// Heap input far longer than its data could ever be encoded in (stream padding, which decodes
// to nothing) would keep a whole extraction, which nothing can stop, reading for hours: it is
// refused unread, while padding that a writer might leave still extracts. A hang here fails
// the test by its time limit.
TEST(XarExtract, RefusesInputOutOfAllProportionToTheData) {
    const std::string content = "decoded at last";
    struct Case {
        const char *what;
        uint64_t padding;  // xz stream padding after the stream, in a sparse file
        bool extracts;
    };
    const Case cases[] = {
        {"no padding", 0, true},
        {"a MiB of padding", 1 << 20, true},
        {"eight TiB of padding", uint64_t{8} << 40, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        XarWriter writer("none");  // a checksum of the stream alone would not match its padding
        // Only the recorded length grows here. The padding itself is not written to the heap but
        // added to the end of the file below, which works because this entry's data is the last
        // thing in the archive.
        const std::string data = lengthened(writer.data(content, Encoding::Xz), c.padding);
        const std::string path = dir.write("a.xar", writer.build(fileXml("f", "file", data)));
        // Extending a file with truncate leaves a hole that reads as zeros, which is valid xz
        // padding and takes up almost no disk space even at 8 TiB. The new size is counted from
        // the finished file, so this must come after the write and before the archive is opened.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) + c.padding)), 0);
        OpenArchive archive(path);
        ASSERT_TRUE(archive);
        const std::optional<std::string> extracted = archive.extract(archive.entry("f"));
        // A MiB of padding behind 15 bytes of content is still accepted, so the limit must leave
        // room for small entries and cannot be a bare ratio of input to output.
        if (c.extracts)
            EXPECT_EQ(extracted, content);
        else
            EXPECT_EQ(extracted, std::nullopt);
    }
}

TEST(XarExtract, ExtractionsFromManyThreadsDoNotDisturbOneAnother) {
    TempDir dir;
    XarWriter writer;
    std::vector<std::string> contents;
    std::string toc;
    for (int i = 0; i < 16; ++i) {
        // The samples are prefixes of one another, so their lengths, from 65536 to 127021 bytes,
        // are what tells them apart. An extraction that returned another thread's entry would fail
        // on its size.
        contents.push_back(sampleBytes(64 * 1024 + static_cast<size_t>(i) * 4099));
        toc += fileXml("f" + std::to_string(i), "file",
                       writer.data(contents.back(), i % 2 ? Encoding::Gzip : Encoding::Raw));
    }
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);
    const std::vector<xar_file_t> entries = archive.entries();
    std::vector<std::thread> threads;
    // Each thread writes only to its own counter, so no lock is needed, and the counters are read
    // after all the threads have been joined.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Thread 0 starts at entry 0, thread 1 at 7 and thread 2 at 14. With 16 entries,
                // 20 rounds take each thread through all of them and through its first four again,
                // so that threads often work on different entries at once and sometimes on the
                // same one.
                const size_t i = static_cast<size_t>(t * 7 + round) % entries.size();
                char *buffer = nullptr;
                size_t size = 0;
                // The buffer is looked at only when the call succeeded; the order of the two
                // conditions matters, since after a failure it may still be null.
                if (xar_extract_tobuffersz(archive.get(), entries[i], &buffer, &size) != 0 ||
                    std::string(buffer, size) != contents[i])
                    ++failures[t];
                // The buffer belongs to the caller and is released with free in each round,
                // whether or not the extraction succeeded.
                std::free(buffer);
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
