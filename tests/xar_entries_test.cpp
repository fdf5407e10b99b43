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
    const char *value = nullptr;
    if (xar_prop_get(entry, key, &value) != 0) return std::nullopt;
    return value ? std::string(value) : std::string("<null>");
}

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
    xar_iter_t iterator = xar_iter_new(archive.get());
    EXPECT_EQ(xar_file_next(iterator), nullptr) << "an unbound iterator has nothing";
    ASSERT_NE(xar_file_first(archive.get(), iterator), nullptr);
    ASSERT_NE(xar_file_next(iterator), nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(xar_file_next(iterator), nullptr);
    xar_iter_free(iterator);

    OpenArchive empty(dir, XarWriter().build(""));
    iterator = xar_iter_new();
    EXPECT_EQ(xar_file_first(empty.get(), iterator), nullptr);
    EXPECT_EQ(xar_file_next(iterator), nullptr);
    xar_iter_free(iterator);
}

TEST(XarPath, JoinsNamesAndRefusesNamelessComponents) {
    TempDir dir;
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
        "<ea><name>first</name></ea><ea><name>second</name></ea>";
    OpenArchive archive(dir, XarWriter().build(fileXml("f", "file", extra)));
    ASSERT_TRUE(archive);
    xar_file_t f = archive.entry("f");
    ASSERT_NE(f, nullptr);

    struct Case {
        const char *key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"name", "f"},           {"type", "file"},          {"mode", "0755"},
        {"data/size", "3"},      {"data", "<null>"},        {"data/encoding", "<null>"},
        {"empty", "<null>"},     {"blank", "<null>"},       {"spaced", "  sp  "},
        {"split", "cd"},         {"cdata", "<null>"},       {"escaped", "x&yA<"},
        {"prefixed", "p"},       {"ea/name", "second"},     {"data/encoding/style", std::nullopt},
        {"style", std::nullopt}, {"data/", std::nullopt},   {"/name", std::nullopt},
        {"", std::nullopt},      {"Name", std::nullopt},    {"data//size", std::nullopt},
        {"mtime", std::nullopt}, {"name/x", std::nullopt},  {"nosuchname", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(prop(f, c.key), c.expected) << c.key;

    const char *value = "untouched";
    EXPECT_EQ(xar_prop_get(f, "missing", &value), -1);
    EXPECT_STREQ(value, "untouched") << "a missing property leaves the pointer as it was";
    EXPECT_EQ(xar_prop_get(f, "name", nullptr), 0);
}

TEST(XarProperties, TextsStayValidAndUnchangedUntilTheClose) {
    TempDir dir;
    std::string toc;
    for (int i = 0; i < 2000; ++i) toc += fileXml("file" + std::to_string(i), "file");
    OpenArchive archive(dir, XarWriter().build(toc));
    ASSERT_TRUE(archive);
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
        EXPECT_EQ(again, names[i]);
    }
}

}  // namespace
