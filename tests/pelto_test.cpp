// Pelto, the delegate: listings, attributes and contents, with the POSIX errors it answers.
#include <gtest/gtest.h>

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
