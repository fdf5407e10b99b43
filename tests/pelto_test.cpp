// Pelto, the delegate: listings, attributes and contents, with the POSIX errors it answers.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <string>

#include "pelto.h"
#include "support/fixtures.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

class PeltoTest : public ::testing::Test {
protected:
    void SetUp() override {
        XarWriter writer;
        const std::string toc =
            fileXml("readme", "file", "<mode>0640</mode>" + writer.data("read me\n")) + fileXml("empty", "file") +
            fileXml("docs", "directory", fileXml("guide", "file", writer.data("guide")) + fileXml("sub", "directory")) +
            fileXml("broken", "file", corruptData(writer, "these bytes do not match")) +
            fileXml("fifo", "fifo");
        pelto_ = Pelto::fromXARFile(dir_.write("a.xar", writer.build(toc)).c_str());
        ASSERT_TRUE(pelto_->valid());
    }
    std::set<std::string> list(const char *path) {
        std::optional<NSError> error = NSError::posixError(99);
        const auto *names = pelto_->contentsOfDirectoryAtPath(path, error);
        EXPECT_TRUE(names) << path;
        EXPECT_FALSE(error) << "a listing overwrites the slot with nothing";
        return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
    }
    std::string contents(const char *path) {
        const auto data = pelto_->contentsAtPath(path);
        return data ? std::string(data->view()) : "<nil>";
    }

    TempDir dir_;
    std::unique_ptr<Pelto> pelto_;
};

TEST_F(PeltoTest, ListsDirectories) {
    EXPECT_EQ(list("/"), (std::set<std::string>{"readme", "empty", "docs", "broken", "fifo"}));
    EXPECT_EQ(list("/docs"), (std::set<std::string>{"guide", "sub"}));
    EXPECT_EQ(list("/docs/sub"), std::set<std::string>{});
}

TEST_F(PeltoTest, ListingAnswersTheErrorOfEachKindOfPath) {
    const struct {
        const char *path;
        int code;
    } cases[] = {{"/readme", ENOTDIR}, {"/empty", ENOTDIR}, {"/fifo", ENOTDIR}, {"/docs/guide", ENOTDIR},
                 {"/missing", ENOENT}, {"/docs/", ENOENT},  {"", ENOENT},     {"/readme/", ENOENT}};
    for (const auto &c : cases) {
        std::optional<NSError> error;
        EXPECT_EQ(pelto_->contentsOfDirectoryAtPath(c.path, error), nullptr) << c.path;
        EXPECT_EQ(error, NSError::posixError(c.code)) << c.path;
    }
}

TEST_F(PeltoTest, AttributesLeaveTheSlotAloneOnSuccess) {
    std::optional<NSError> error = NSError::posixError(99);
    const NSFileAttributes *readme = pelto_->attributesOfItemAtPath("/readme", error);
    ASSERT_TRUE(readme);
    EXPECT_EQ(readme->NSFileType, NSFileTypeRegular);
    EXPECT_EQ(readme->NSFileSize, 8);
    EXPECT_EQ(readme->NSFilePosixPermissions, 0640);
    EXPECT_EQ(error, NSError::posixError(99));
    EXPECT_EQ(pelto_->attributesOfItemAtPath("/readme", error), readme) << "the same object every time";

    const NSFileAttributes *root = pelto_->attributesOfItemAtPath("/", error);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->NSFileType, NSFileTypeDirectory);

    for (const char *path : {"/missing", "/docs/", "docs"}) {
        std::optional<NSError> missing;
        EXPECT_EQ(pelto_->attributesOfItemAtPath(path, missing), nullptr) << path;
        EXPECT_EQ(missing, NSError::posixError(ENOENT)) << path;
    }
}

TEST_F(PeltoTest, ExtractsContentsAnewOnEveryRequest) {
    EXPECT_EQ(contents("/readme"), "read me\n");
    EXPECT_EQ(contents("/docs/guide"), "guide");
    const auto first = pelto_->contentsAtPath("/readme");
    const auto second = pelto_->contentsAtPath("/readme");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->bytes(), second->bytes()) << "each request gets its own block";
    EXPECT_EQ(contents("/empty"), "");
    EXPECT_EQ(contents("/"), "");
    EXPECT_EQ(contents("/docs/sub"), "");
    EXPECT_EQ(contents("/missing"), "<nil>");
    EXPECT_EQ(contents("/broken"), "<nil>") << "a failed extraction of a file with data is nil";
    EXPECT_EQ(contents("/readme"), "read me\n") << "and the archive keeps serving";
}

// Links and extended attributes, with the error each kind of entry answers.
TEST(PeltoBeyond, LinksAndExtendedAttributesAnswerWhatTheArchiveHolds) {
    TempDir dir;
    XarWriter writer;
    std::string ea = writer.data("quarantined", Encoding::Gzip);
    ea.replace(0, 6, "<ea><name>com.apple.quarantine</name>");
    ea.replace(ea.size() - 7, 7, "</ea>");
    std::string bad = corruptData(writer, "bad value");
    bad.replace(0, 6, "<ea><name>user.bad</name>");
    bad.replace(bad.size() - 7, 7, "</ea>");
    const std::string toc =
        fileXml("link", "symlink", "<link> a/../b </link>") + fileXml("textless", "symlink") +
        fileXml("file", "file", writer.data("data") + ea + bad) +
        "<file id=\"8\"><name>original</name><type link=\"original\">hardlink</type>" + ea + "</file>" +
        "<file id=\"9\"><name>member</name><type link=\"8\">hardlink</type></file>" +
        "<file id=\"10\"><name>orphan</name><type link=\"99\">hardlink</type></file>";
    auto pelto = Pelto::fromXARFile(dir.write("a.xar", writer.build(toc)).c_str());
    ASSERT_TRUE(pelto->valid());
    EXPECT_TRUE(pelto->respondsToExtendedAttributes());

    const struct {
        const char *path;
        std::optional<std::string> target;
        int error;
    } links[] = {{"/link", " a/../b ", 0}, {"/textless", std::nullopt, EIO}, {"/file", std::nullopt, EINVAL},
                 {"/", std::nullopt, EINVAL}, {"/missing", std::nullopt, ENOENT}};
    for (const auto &c : links) {
        std::optional<NSError> error;
        EXPECT_EQ(pelto->destinationOfSymbolicLinkAtPath(c.path, error), c.target) << c.path;
        EXPECT_EQ(error, c.error ? std::optional<NSError>(NSError::posixError(c.error)) : std::nullopt) << c.path;
    }

    const struct {
        const char *path;
        std::optional<std::vector<std::string>> names;
    } lists[] = {{"/file", std::vector<std::string>{"com.apple.quarantine", "user.bad"}},
                 {"/member", std::vector<std::string>{"com.apple.quarantine"}},
                 {"/orphan", std::vector<std::string>{}},
                 {"/link", std::vector<std::string>{}},
                 {"/", std::vector<std::string>{}},
                 {"/missing", std::nullopt}};
    for (const auto &c : lists) {
        std::optional<NSError> error;
        EXPECT_EQ(pelto->extendedAttributesOfItemAtPath(c.path, error), c.names) << c.path;
    }

    const struct {
        const char *path;
        const char *name;
        uint64_t position;
        std::optional<std::string> value;
        int error;
    } values[] = {{"/file", "com.apple.quarantine", 0, "quarantined", 0},
                  {"/file", "com.apple.quarantine", 5, "ntined", 0},
                  {"/file", "com.apple.quarantine", 99, "", 0},
                  {"/member", "com.apple.quarantine", 0, "quarantined", 0},
                  {"/file", "user.bad", 0, std::nullopt, EIO},
                  {"/file", "user.com.apple.quarantine", 0, std::nullopt, ENODATA},
                  {"/orphan", "com.apple.quarantine", 0, std::nullopt, ENODATA},
                  {"/missing", "com.apple.quarantine", 0, std::nullopt, ENOENT}};
    for (const auto &c : values) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name);
        std::optional<NSError> error;
        const std::optional<NSData> value = pelto->valueOfExtendedAttribute(c.name, c.path, c.position, error);
        EXPECT_EQ(value ? std::optional<std::string>(value->view()) : std::nullopt, c.value);
        if (c.error) {
            EXPECT_EQ(error, NSError::posixError(c.error));
        }
    }
    // A hard link whose original is missing has nothing to read and no open.
    EXPECT_FALSE(pelto->contentsAtPath("/orphan"));
    std::shared_ptr<GMUserData> userData;
    std::optional<NSError> error;
    EXPECT_FALSE(pelto->openFileAtPath("/orphan", O_RDONLY, userData, error));
    EXPECT_EQ(error, NSError::posixError(EIO));
    EXPECT_EQ(std::string(pelto->contentsAtPath("/member")->view()), "");

    auto plain = Pelto::fromXARFile(dir.write("plain.xar", XarWriter().build(fileXml("f", "file"))).c_str());
    EXPECT_FALSE(plain->respondsToExtendedAttributes()) << "no entry has any";
    EXPECT_FALSE(Pelto().respondsToExtendedAttributes());
}

TEST(PeltoInvalid, AnArchiveThatCannotBeOpenedFindsNothing) {
    TempDir dir;
    const std::string notAnArchive = dir.write("junk.xar", "this is not a xar archive");
    for (const char *path : {notAnArchive.c_str(), "/nonexistent/a.xar", static_cast<const char *>(nullptr)}) {
        auto pelto = path ? Pelto::fromXARFile(path) : std::make_unique<Pelto>();
        EXPECT_FALSE(pelto->valid());
        std::optional<NSError> error;
        EXPECT_EQ(pelto->contentsOfDirectoryAtPath("/", error), nullptr);
        EXPECT_EQ(error, NSError::posixError(ENOENT));
        error.reset();
        EXPECT_EQ(pelto->attributesOfItemAtPath("/", error), nullptr);
        EXPECT_EQ(error, NSError::posixError(ENOENT));
        EXPECT_FALSE(pelto->contentsAtPath("/"));
    }
}

}  // namespace
