// Iteration, paths and properties of crafted archives.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/archive_handle.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

// What xar_prop_get answers: nullopt for -1, else the text ("<null>" for a found element
// without text).
std::optional<std::string> prop(xar_file_t entry, const char *key) {
    // The pointer starts null so that an element found without text, which sets no text, comes
    // back as "<null>" and is not mistaken for a missing one.
    const char *value = nullptr;
    if (xar_prop_get(entry, key, &value) != 0) return std::nullopt;
    return value ? std::string(value) : std::string("<null>");
}

// The expected paths are a depth-first walk: dir1 is followed by sub, then by sub's own zeros, and
// only then by dir1's second entry. The name a occurs twice, inside dir1 and at the top, so only
// the joined path tells the two apart.
TEST(XarIteration, VisitsDirectoriesBeforeTheirEntriesInDocumentOrder) {
    TempDir dir;
    const std::string toc =
        fileXml("b", "file") +
        fileXml("dir1", "directory",
                fileXml("sub", "directory", fileXml("zeros", "file")) + fileXml("a", "file")) +
        fileXml("a", "file") + fileXml("link", "symlink");
    OpenArchive archive(dir, XarWriter().build(toc));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive.paths(), (std::vector<std::string>{"b", "dir1", "dir1/sub", "dir1/sub/zeros",
                                                         "dir1/a", "a", "link"}));
}

TEST(XarIteration, StaysAtTheEnd) {
    TempDir dir;
    OpenArchive archive(dir, XarWriter().build(fileXml("d", "directory", fileXml("c", "file"))));
    ASSERT_TRUE(archive);
    // Handing the archive to xar_iter_new does not position the iterator. It has nothing to give
    // until xar_file_first binds it, which the next expectation checks.
    xar_iter_t iterator = xar_iter_new(archive.get());
    EXPECT_EQ(xar_file_next(iterator), nullptr) << "an unbound iterator has nothing";
    ASSERT_NE(xar_file_first(archive.get(), iterator), nullptr);
    ASSERT_NE(xar_file_next(iterator), nullptr);
    // The archive holds two entries, d and d/c, which the first and next calls above have used up.
    // Repeated calls must go on answering null and not wrap round to d.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(xar_file_next(iterator), nullptr);
    xar_iter_free(iterator);

    OpenArchive empty(dir, XarWriter().build(""));
    iterator = xar_iter_new();
    // With no entries at all the first call already answers null, and the iterator must then be at
    // its end in the same way as one that ran through a full archive.
    EXPECT_EQ(xar_file_first(empty.get(), iterator), nullptr);
    EXPECT_EQ(xar_file_next(iterator), nullptr);
    xar_iter_free(iterator);
}

TEST(XarPath, JoinsNamesAndRefusesNamelessComponents) {
    TempDir dir;
    // One nameless component spoils the whole path, so the directory without a name and the orphan
    // inside it both answer null. So do an empty name, a blank one and base64 that does not
    // decode. The name ".." is passed through as it stands, and the last name decodes to a/b, so a
    // slash in a path does not prove that there is a directory; callers that write files must
    // check for both.
    const std::string toc =
        fileXml("docs", "directory", fileXml("api", "directory", fileXml("index.html", "file"))) +
        "<file id=\"90\"><type>directory</type>" + fileXml("orphan", "file") + "</file>" +
        fileXml("", "file") + fileXml("   ", "file") + fileXml("..", "file") +
        "<file><name enctype=\"base64\">5ZCN5YmNLnR4dA==</name></file>"
        "<file><name enctype=\"base64\">not base64!</name></file>"
        "<file><name enctype=\"base64\">YS9i</name></file>";
    OpenArchive archive(dir, XarWriter().build(toc));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive.paths(),
              (std::vector<std::string>{"docs", "docs/api", "docs/api/index.html", "<null>", "<null>",
                                        "<null>", "<null>", "..", "名前.txt", "<null>", "a/b"}));
}

TEST(XarProperties, AnswersKeysAsLibxarDoes) {
    TempDir dir;
    const std::string extra =
        "<mode>0644</mode><mode>0755</mode>"  // the last duplicate wins
        "<data><size>3</size><encoding style=\"application/octet-stream\"/></data>"
        "<empty/><blank>   </blank><spaced>  sp  </spaced>"
        "<split>ab<!--x-->cd</split><cdata><![CDATA[hidden]]></cdata>"
        "<escaped>x&amp;y&#65;&lt;</escaped><x:prefixed xmlns:x=\"urn:x\">p</x:prefixed>"
        "<ea><name>first</name></ea><ea><name>second</name></ea>"
        "<crlf>a\r\nb</crlf><Caps-1.x>c</Caps-1.x><gt>a>b</gt>";
    OpenArchive archive(dir, XarWriter().build(fileXml("f", "file", extra)));
    ASSERT_TRUE(archive);
    xar_file_t f = archive.entry("f");
    ASSERT_NE(f, nullptr);

    struct Case {
        const char *key;
        std::optional<std::string> expected;
    };
    // The keys show the matching rules. Only a non-blank run of character data is text, and a
    // later run replaces an earlier one: "ab", a comment, then "cd" leaves "cd", while CDATA
    // counts as no text. Repeated elements answer with the last, namespace prefixes are dropped,
    // and names are case-sensitive. Attributes are no properties, so style is not found. Empty
    // path steps, as in "data//size", match nothing.
    const Case cases[] = {
        {"name", "f"},           {"type", "file"},          {"mode", "0755"},
        {"data/size", "3"},      {"data", "<null>"},        {"data/encoding", "<null>"},
        {"empty", "<null>"},     {"blank", "<null>"},       {"spaced", "  sp  "},
        {"split", "cd"},         {"cdata", "<null>"},       {"escaped", "x&yA<"},
        {"prefixed", "p"},       {"ea/name", "second"},     {"data/encoding/style", std::nullopt},
        {"style", std::nullopt}, {"data/", std::nullopt},   {"/name", std::nullopt},
        {"", std::nullopt},      {"Name", std::nullopt},    {"data//size", std::nullopt},
        {"mtime", std::nullopt}, {"name/x", std::nullopt},  {"nosuchname", std::nullopt},
        {"crlf", "a\nb"},        {"Caps-1.x", "c"},         {"gt", "a>b"},
    };
    for (const Case &c : cases) EXPECT_EQ(prop(f, c.key), c.expected) << c.key;

    const char *value = "untouched";
    EXPECT_EQ(xar_prop_get(f, "missing", &value), -1);
    EXPECT_STREQ(value, "untouched") << "a missing property leaves the pointer as it was";
    // The output pointer may be null, which lets a caller ask only whether a property exists.
    EXPECT_EQ(xar_prop_get(f, "name", nullptr), 0);
}

TEST(XarProperties, ReadsLargeTocsWhoseElementsStraddleEveryBoundary) {
    // Several MiB of XML, so that elements of every kind fall across the reader's chunks.
    TempDir dir;
    XarWriter writer;
    std::string toc;
    const int count = 40000;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // For i = 7 this gives type file, mode 0607, uid 7 and the time 00:00:17. Adding 10 keeps
        // the seconds at two digits. The entries with i divisible by 3 are directories but hold
        // nothing, so entry i of the iteration is always element i.
        toc += fileXml("f" + n, i % 3 ? "file" : "directory",
                       "<mode>0" + std::to_string(600 + i % 100) + "</mode><uid>" + n +
                           "</uid><mtime>2026-01-01T00:00:" + std::to_string(10 + i % 50) +
                           "Z</mtime><note>&lt;" + n + "&gt;</note>" +
                           "<data><size>" + n + "</size><encoding style=\"application/x-gzip\"/></data>");
    }
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);
    const auto entries = archive.entries();
    ASSERT_EQ(entries.size(), static_cast<size_t>(count));
    // Mismatches are added up and checked once, because 40000 entries with 7 properties each could
    // otherwise print 280000 failures. A missing property is nullopt, which differs from every
    // string and so counts too.
    int wrong = 0;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const xar_file_t f = entries[static_cast<size_t>(i)];
        wrong += prop(f, "name") != "f" + n;
        wrong += prop(f, "type") != (i % 3 ? "file" : "directory");
        wrong += prop(f, "mode") != "0" + std::to_string(600 + i % 100);
        wrong += prop(f, "uid") != n;
        wrong += prop(f, "mtime") != "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
        wrong += prop(f, "note") != "<" + n + ">";
        wrong += prop(f, "data/size") != n;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(XarProperties, ReadsATocThatInflatesFarFasterThanItIsRead) {
    // Long texts of long repeats: a few KiB of input inflate to many chunks of output, whose
    // matches reach back across every chunk boundary.
    TempDir dir;
    std::string toc, pattern;
    // The step of 7 runs through all 26 letters before it repeats, and i / 26 shifts each further
    // run by one letter. The pattern therefore repeats only after 676 characters, giving the
    // compressor long matches and not single-letter runs.
    for (int i = 0; i < 3000; ++i) pattern += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    std::vector<std::string> notes;
    for (int i = 0; i < 4; ++i) {
        // Each note repeats its own slice of the pattern, 2000 + i characters from position i *
        // 100, until it passes 1 MiB plus 12345 * i. The different lengths keep the notes from
        // meeting the chunk boundaries at the same places.
        std::string note;
        while (note.size() < (1u << 20) + 12345u * i) note += pattern.substr(i * 100, 2000 + i);
        notes.push_back(note);
        toc += fileXml("f" + std::to_string(i), "file", "<note>" + note + "</note>");
    }
    OpenArchive archive(dir, XarWriter().build(toc));
    ASSERT_TRUE(archive);
    const auto entries = archive.entries();
    ASSERT_EQ(entries.size(), notes.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of a MiB each.
    for (size_t i = 0; i < notes.size(); ++i) EXPECT_TRUE(prop(entries[i], "note") == notes[i]) << i;
}

TEST(XarProperties, TextsStayValidAndUnchangedUntilTheClose) {
    TempDir dir;
    std::string toc;
    for (int i = 0; i < 2000; ++i) toc += fileXml("file" + std::to_string(i), "file");
    OpenArchive archive(dir, XarWriter().build(toc));
    ASSERT_TRUE(archive);
    // These are the library's own pointers, kept without copying, since their lifetime is what is
    // being tested.
    std::vector<const char *> names;
    for (xar_file_t f : archive.entries()) {
        const char *name = nullptr;
        ASSERT_EQ(xar_prop_get(f, "name", &name), 0);
        names.push_back(name);
    }
    for (int i = 0; i < 2000; ++i) {
        // Reading every entry again must not move or change what was handed out.
        EXPECT_STREQ(names[i], ("file" + std::to_string(i)).c_str());
        const char *again = nullptr;
        xar_prop_get(archive.entries()[i], "name", &again);
        // Both sides are char pointers, so this compares addresses: a second read must hand out
        // the very same text and not an equal copy.
        EXPECT_EQ(again, names[i]);
    }
}

}  // namespace
