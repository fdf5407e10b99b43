// XARDirectoryStructure: every entry under its volume path, filed under its directory.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "XARDirectoryStructure.h"
#include "support/archive_handle.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

// Copying the names into a set makes comparisons independent of listing order, and also folds
// repeats together, so a test that counts duplicates asks getContentNames() for its size instead.
// The item is dereferenced unchecked and must not be null.
std::set<std::string> namesOf(XARDirectoryItem *item) {
    const auto &names = item->getContentNames();
    return {names.begin(), names.end()};
}

class DirectoryStructureTest : public ::testing::Test {
protected:
    // The reference returned is to the index held by the fixture, and lasts until index_ is reset
    // or rebuilt. A TOC whose data elements came from a writer must be built with that same
    // writer, because the heap bytes they point to live there.
    const XARDirectoryStructure &build(const std::string &toc, const XarWriter &writer = XarWriter()) {
        archive_ = std::make_unique<OpenArchive>(dir_, writer.build(toc));
        EXPECT_TRUE(*archive_);
        index_ = XARDirectoryStructure::fromXAR(archive_->get());
        return *index_;
    }
    // Whether the path is in the index, and which entry it gives (by its path).
    std::string at(const std::string &path) const {
        // Answers the item's own path rather than the one asked for, so a lookup that lands on the
        // wrong entry shows up as a different string.
        XARDirectoryItem *item = index_->getItemAtPath(path);
        return item ? item->getPath() : "<none>";
    }

    // Members are destroyed in reverse order: the index first, then the open archive its items
    // refer to, and last the directory that holds the archive's file.
    TempDir dir_;
    std::unique_ptr<OpenArchive> archive_;
    std::unique_ptr<XARDirectoryStructure> index_;
};

TEST_F(DirectoryStructureTest, MapsPathsAndFilesChildrenUnderTheirDirectories) {
    const auto &index = build(fileXml("readme", "file") +
                              fileXml("docs", "directory", fileXml("guide", "file")) +
                              fileXml(".hidden", "file"));
    // The root is the one item whose own path keeps its slash; the others answer the archive's
    // path, such as "docs/guide" for "/docs/guide".
    EXPECT_EQ(at("/"), "/");
    EXPECT_EQ(at("/readme"), "readme");
    EXPECT_EQ(at("/docs"), "docs");
    EXPECT_EQ(at("/docs/guide"), "docs/guide");
    EXPECT_EQ(at("/.hidden"), ".hidden");
    // A listing holds direct children by their last name only, so "guide" is missing here and
    // appears under /docs.
    EXPECT_EQ(namesOf(index.getItemAtPath("/")), (std::set<std::string>{"readme", "docs", ".hidden"}));
    EXPECT_EQ(namesOf(index.getItemAtPath("/docs")), (std::set<std::string>{"guide"}));
    EXPECT_EQ(index.getItemAtPath("/docs/guide")->getXARFile(), archive_->entry("docs/guide"));
}

TEST_F(DirectoryStructureTest, MatchesPathsExactly) {
    build(fileXml("readme", "file") + fileXml("docs", "directory", fileXml("guide", "file")));
    // Lookups do no normalising: trailing or doubled slashes, dot segments, a missing leading
    // slash and a change of case all miss, even where a file system would resolve them. Callers
    // have to bring the path into its exact form first.
    for (const char *path : {"/docs/", "//docs", "/docs//guide", "/docs/./guide", "/docs/../readme",
                             "docs", "/Docs", "", "/docs/guide/", "/./docs", "/readme/"})
        EXPECT_EQ(at(path), "<none>") << path;
}

TEST_F(DirectoryStructureTest, AbsorbsIrregularTrees) {
    // An entry listed before its directory, under a regular file, nameless, or duplicated.
    const std::string toc =
        "<file><name>late</name><type>file</type></file>"  // stands at /late
        + fileXml("readme", "file", fileXml("x", "file")) +
        "<file><type>directory</type>" + fileXml("under-nameless", "file") + "</file>" +
        fileXml("dup", "directory", fileXml("first", "file")) +
        fileXml("dup", "directory", fileXml("second", "file"));
    // Counting from 0 in document order, with parents before children, the nameless directory is
    // entry 3, the first dup is 5 and the second is 7. That is why entries()[7] is the one
    // expected at /dup below.
    const auto &index = build(toc);
    EXPECT_EQ(at("/readme/x"), "readme/x") << "found by its path";
    EXPECT_TRUE(namesOf(index.getItemAtPath("/readme")).empty()) << "a file lists nothing";
    // With no name for its parent there is no path to file the child under, and it is not moved up
    // to the root.
    EXPECT_EQ(at("/under-nameless"), "<none>");
    // The later duplicate replaces the earlier, in the map and in the root's listing; what was
    // filed under the earlier one stays reachable by its path.
    EXPECT_EQ(index.getItemAtPath("/dup")->getXARFile(), archive_->entries()[7]);
    EXPECT_EQ(namesOf(index.getItemAtPath("/dup")), (std::set<std::string>{"second"}));
    EXPECT_EQ(at("/dup/first"), "dup/first");
    // Counts the raw listing, not a set, so a dup listed twice in the root would make this 4.
    EXPECT_EQ(index.getItemAtPath("/")->getContentNames().size(), 3u);  // late, readme, dup
}

TEST_F(DirectoryStructureTest, AnEntryWhoseDirectoryComesLaterIsFoundButNotListed) {
    // Crafted with a name holding "/", so that its path names a directory that follows it.
    const auto &index = build("<file><name enctype=\"base64\">ZG9jcy9ndWlkZQ==</name><type>file</type></file>" +
                              fileXml("docs", "directory"));
    // Filing happens as entries are met: /docs is not there yet when the guide arrives, and it
    // does not collect the guide afterwards. The root does not take it in either.
    EXPECT_EQ(at("/docs/guide"), "docs/guide");
    EXPECT_TRUE(namesOf(index.getItemAtPath("/docs")).empty());
    EXPECT_EQ(namesOf(index.getItemAtPath("/")), (std::set<std::string>{"docs"}));
}

TEST_F(DirectoryStructureTest, AnArchiveWithoutEntriesHoldsTheRootAlone) {
    const auto &index = build("");
    EXPECT_EQ(at("/"), "/");
    EXPECT_TRUE(namesOf(index.getItemAtPath("/")).empty());

    // A default-constructed index has its root too, so callers can ask for "/" without checking
    // for an archive.
    XARDirectoryStructure withoutArchive;
    ASSERT_NE(withoutArchive.getItemAtPath("/"), nullptr);
    EXPECT_TRUE(withoutArchive.getItemAtPath("/")->getContentNames().empty());
    EXPECT_EQ(withoutArchive.getItemAtPath("/readme"), nullptr);
}

TEST_F(DirectoryStructureTest, HardLinkMembersAnswerTheirOriginal) {
    XarWriter writer;
    // Covers a member that precedes its original, one in another directory, and an orphan whose
    // link names id 9, which no entry has.
    const std::string toc =
        "<file id=\"1\"><name>member</name><type link=\"2\">hardlink</type><mode>0600</mode></file>"
        "<file id=\"2\"><name>original</name><type link=\"original\">hardlink</type><mode>0640</mode>" +
        writer.data("twelve bytes") + "</file>" + fileXml("d", "directory",
        "<file id=\"3\"><name>inner</name><type link=\"2\">hardlink</type></file>") +
        "<file id=\"4\"><name>orphan</name><type link=\"9\">hardlink</type><mode>0604</mode></file>";
    const auto &index = build(toc, writer);
    XARDirectoryItem *original = index.getItemAtPath("/original");
    ASSERT_TRUE(original);
    EXPECT_EQ(original->fileType(), NSFileTypeRegular);
    EXPECT_EQ(original->fileSize(), 12u);
    EXPECT_EQ(original->getFileAttributes().NSFileSize, 12);
    EXPECT_EQ(original->getFileAttributes().NSFilePosixPermissions, 0640);
    // The original, /member and /d/inner make 3; the orphan belongs to no set.
    EXPECT_EQ(original->getFileAttributes().NSFileReferenceCount, 3u);
    EXPECT_NE(original->getFileAttributes().hardLinkSet, 0u);
    for (const char *path : {"/member", "/d/inner"}) {
        XARDirectoryItem *member = index.getItemAtPath(path);
        ASSERT_TRUE(member) << path;
        EXPECT_EQ(member->fileType(), NSFileTypeRegular) << path;
        EXPECT_EQ(member->fileSize(), 12u) << path;
        // Addresses are compared, so equal copies would not do. It also means the member's own
        // mode, 0600, gives way to the original's 0640.
        EXPECT_EQ(&member->getFileAttributes(), &original->getFileAttributes()) << path << ": the original's own";
        EXPECT_EQ(member->getXARFile(), archive_->entry(path + 1)) << path << " keeps its own entry";
    }
    XARDirectoryItem *orphan = index.getItemAtPath("/orphan");
    ASSERT_TRUE(orphan);
    // With no original to answer for it, the orphan describes itself: a regular file of size 0
    // with its own mode.
    EXPECT_EQ(orphan->getFileAttributes(), (NSFileAttributes{NSFileTypeRegular, 0, std::nullopt, 0604}));
}

TEST_F(DirectoryStructureTest, ItemsOutliveTheMapWhileADirectoryHoldsThem) {
    build(fileXml("d", "directory", fileXml("f", "file")));
    XARDirectoryItem *root = index_->getItemAtPath("/");
    EXPECT_EQ(namesOf(root), (std::set<std::string>{"d"}));
    // The root pointer dangles from here on, which is why its listing is read before the reset.
    index_.reset();  // releasing the index releases every item with it, without a fault
    SUCCEED();
}

}  // namespace

namespace {

// Large archives have their entries read on several threads: the index must be the same.
TEST_F(DirectoryStructureTest, BuildsLargeIndexesAlike) {
    // Makes 50 directories of 100 files, 5050 entries, before the duplicate d0 and its one file
    // are added.
    std::string toc;
    for (int d = 0; d < 50; ++d) {
        std::string inner;
        for (int f = 0; f < 100; ++f)
            inner += fileXml("f" + std::to_string(f), "file", "<mode>0" + std::to_string(600 + f % 8) + "</mode>");
        toc += fileXml("d" + std::to_string(d), "directory", inner);
    }
    // A later duplicate of an early entry, after every thread's share: it wins.
    toc += fileXml("d0", "directory", fileXml("only", "file"));
    const auto &index = build(toc);
    // Starts at 1 because the d0 built in the loop is replaced by the later one.
    for (int d = 1; d < 50; ++d) {
        const std::string dir = "/d" + std::to_string(d);
        ASSERT_EQ(at(dir), dir.substr(1));
        EXPECT_EQ(index.getItemAtPath(dir)->getContentNames().size(), 100u) << dir;
        for (int f = 0; f < 100; f += 17) {
            const std::string path = dir + "/f" + std::to_string(f);
            ASSERT_EQ(at(path), path.substr(1));
            // The mode was written as decimal digits but is read as octal. The two agree because f
            // % 8 stays a single octal digit: f = 17 gives the text "0601", and 0600 + 1 is 0601.
            EXPECT_EQ(index.getItemAtPath(path)->getFileAttributes().NSFilePosixPermissions, 0600 + f % 8);
        }
    }
    // The later d0 replaces the earlier one's listing and does not merge with it, or f0 to f99
    // would be here too.
    EXPECT_EQ(namesOf(index.getItemAtPath("/d0")), std::set<std::string>{"only"});
    EXPECT_EQ(namesOf(index.getItemAtPath("/")).size(), 50u);
}

}  // namespace
