// XARDirectoryItem: how an archive entry's properties become a volume's answers.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "XARDirectoryItem.h"
#include "support/archive_handle.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

// Checks what an item answers about type, size, date, mode, device and children, given the XML
// properties of its archive entry. Most tests write a small table of contents with fileXml, open
// it through the fixture and compare the item made from an entry with an expected
// NSFileAttributes. typeOnly gives the expectation for items that know nothing beyond their type.
// The later tests turn to state kept inside an item: its children, and the names and attributes it
// hands out by reference, also to several threads at once.
NSFileAttributes typeOnly(NSFileAttributeType type) {
    NSFileAttributes attributes;
    attributes.NSFileType = type;
    return attributes;
}

TEST(MakeXARTypeFromStr, MapsExactTextsOnly) {
    // The match is case-sensitive and takes no extra space. "fifo" and "symlink" count as unknown
    // here; an item tells them apart through typeBeyond, as the attribute tests below show.
    const std::pair<const char *, NSFileAttributeType> cases[] = {
        {"file", NSFileTypeRegular},
        {"directory", NSFileTypeDirectory},
        {"character special", NSFileTypeCharacterSpecial},
        {"block special", NSFileTypeBlockSpecial},
        {"socket", NSFileTypeSocket},
        {"fifo", NSFileTypeUnknown},
        {"symlink", NSFileTypeUnknown},
        {"hardlink", NSFileTypeUnknown},
        {"File", NSFileTypeUnknown},
        {"file ", NSFileTypeUnknown},
        {"", NSFileTypeUnknown},
    };
    for (const auto &[text, type] : cases) EXPECT_EQ(makeXARTypeFromStr(text), type) << text;
}

TEST(MakeNSDateFromXARDate, ReadsUtcAndIgnoresWhatFollowsTheSeconds) {
    // 90000 is one day and one hour, 86400 + 3600. A fraction is dropped and a zone offset is not
    // applied, so the text with +05:00 gives the same 1797895076 as the one with Z.
    const std::pair<const char *, double> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-02T01:00:00Z", 90000},
        {"2026-12-21T23:17:56Z", 1797895076},
        {"2026-12-21T23:17:56.789Z", 1797895076},
        {"2026-12-21T23:17:56+05:00", 1797895076},
        {"2026-12-21T23:17:56", 1797895076},
    };
    for (const auto &[text, seconds] : cases)
        EXPECT_EQ(makeNSDateFromXARDate(text).timeIntervalSince1970, seconds) << text;
    // A text that does not parse still gives a date, from the fields that were reached.
    EXPECT_EQ(makeNSDateFromXARDate("2026-12-21").timeIntervalSince1970,
              makeNSDateFromXARDate("2026-12-21T00:00:00").timeIntervalSince1970);
}

// Holds one open archive for the length of a test. open() has to run before item(), which looks
// entries up in archive_.
class DirectoryItemTest : public ::testing::Test {
protected:
    // Opens an archive of these entries; items come from the entry at each path.
    void open(const std::string &toc) {
        archive_ = std::make_unique<OpenArchive>(dir_, XarWriter().build(toc));
        ASSERT_TRUE(*archive_);
    }
    std::shared_ptr<XARDirectoryItem> item(const std::string &path) {
        xar_file_t entry = archive_->entry(path);
        // A fatal assertion cannot be used in a function that returns a value, so a missing path
        // is reported here and the function goes on.
        EXPECT_NE(entry, nullptr) << path;
        return XARDirectoryItem::fromXARFile(entry);
    }

    // Declared before archive_ and therefore destroyed after it: the archive is closed before its
    // directory goes away.
    TempDir dir_;
    std::unique_ptr<OpenArchive> archive_;
};

// The root stands for no archive entry, so getXARFile() is null. fileSize() answers 0 while the
// attributes hold no size at all.
TEST_F(DirectoryItemTest, TheSyntheticRoot) {
    const auto root = XARDirectoryItem::createFakeRoot();
    EXPECT_STREQ(root->getPath(), "/");
    EXPECT_EQ(root->fileType(), NSFileTypeDirectory);
    EXPECT_EQ(root->fileSize(), 0u);
    EXPECT_EQ(root->getXARFile(), nullptr);
    EXPECT_EQ(root->getFileAttributes(), typeOnly(NSFileTypeDirectory));
    EXPECT_TRUE(root->getContentNames().empty());
}

TEST_F(DirectoryItemTest, AnEntryWithoutADateTakesTheOneItIsGiven) {
    open(fileXml("dated", "file", "<mtime>1970-01-02T01:00:00Z</mtime>") + fileXml("undated", "file") +
         fileXml("undated dir", "directory"));
    // The half second shows that a given date is passed on whole, unlike an entry's own date,
    // which loses its fraction.
    const NSDate given{1234567890.5};
    const struct {
        const char *name;
        std::optional<NSDate> undated;
        std::optional<NSDate> expected;
    } cases[] = {
        {"dated", given, NSDate{90000}},
        {"undated", given, given},
        {"undated dir", given, given},
        {"undated", std::nullopt, std::nullopt},
    };
    // The given date fills a gap and never replaces an entry's own mtime. With neither of them the
    // attribute stays absent and does not become 1970.
    for (const auto &c : cases) {
        const auto entry = XARDirectoryItem::fromXARFile(archive_->entry(c.name), c.undated);
        EXPECT_EQ(entry->getFileAttributes().NSFileModificationDate, c.expected) << c.name;
    }
    const auto root = XARDirectoryItem::createFakeRoot(given);
    EXPECT_EQ(root->getFileAttributes(), (NSFileAttributes{NSFileTypeDirectory, std::nullopt, given, std::nullopt}));
}

// An item made by the default constructor has a null path, not an empty one, and its type is
// unknown.
TEST_F(DirectoryItemTest, AnEmptyItemReadsNothing) {
    XARDirectoryItem item;
    EXPECT_EQ(item.getPath(), nullptr);
    EXPECT_EQ(item.fileType(), NSFileTypeUnknown);
    EXPECT_EQ(item.getFileAttributes(), typeOnly(NSFileTypeUnknown));
}

TEST_F(DirectoryItemTest, AttributesFollowTheProperties) {
    struct Case {
        const char *name;
        const char *extra;  // properties after name and type
        const char *type;
        NSFileAttributes expected;
        // What fileSize() returns, listed apart from the attributes because the two can differ:
        // the directory answers 99 here yet has no NSFileSize.
        uint64_t size;
    };
    // Modes are read as octal, so 644 gives 420, and 755 and 0755 both give 493. Sizes are read as
    // decimal, so 007 gives 7. Leading spaces and a plus sign are accepted and reading stops at
    // the first other character, which makes "  +12abc" 12. Text without digits gives 0, so the
    // mode "rw" is present as 0, whereas a missing mode stays absent.
    const Case cases[] = {
        {"regular", "<mode>644</mode><mtime>1970-01-02T01:00:00Z</mtime><data><size>512</size></data>", "file",
         {NSFileTypeRegular, 512, NSDate{90000}, 420}, 512},
        {"fraction", "<mtime>2026-12-21T23:17:56.789Z</mtime>", "file",
         {NSFileTypeRegular, 0, NSDate{1797895076}, std::nullopt}, 0},
        {"mode755", "<mode>755</mode>", "file", {NSFileTypeRegular, 0, std::nullopt, 493}, 0},
        {"mode0755", "<mode>0755</mode>", "file", {NSFileTypeRegular, 0, std::nullopt, 493}, 0},
        {"setuid", "<mode>4755</mode>", "file", {NSFileTypeRegular, 0, std::nullopt, 04755}, 0},
        {"decimal", "<data><size>007</size></data>", "file", {NSFileTypeRegular, 7, std::nullopt, std::nullopt}, 7},
        {"spaced", "<data><size>  +12abc</size></data>", "file", {NSFileTypeRegular, 12, std::nullopt, std::nullopt}, 12},
        {"nodigits", "<mode>rw</mode><data><size>big</size></data>", "file", {NSFileTypeRegular, 0, std::nullopt, 0}, 0},
        {"emptysize", "<data><size/></data>", "file", {NSFileTypeRegular, 0, std::nullopt, std::nullopt}, 0},
        {"dir", "<mode>0755</mode><data><size>99</size></data>", "directory",
         {NSFileTypeDirectory, std::nullopt, std::nullopt, 493}, 99},
        {"sock", "<data><size>5</size></data>", "socket", {NSFileTypeSocket, std::nullopt, std::nullopt, std::nullopt}, 5},
        {"chr", "", "character special", {NSFileTypeCharacterSpecial, std::nullopt, std::nullopt, std::nullopt}, 0},
        {"blk", "", "block special", {NSFileTypeBlockSpecial, std::nullopt, std::nullopt, std::nullopt}, 0},
        {"fifo", "<data><size>5</size></data>", "fifo",
         {NSFileTypeUnknown, std::nullopt, std::nullopt, std::nullopt, NSFileTypeBeyond::Fifo}, 5},
        {"link", "", "symlink", {NSFileTypeUnknown, 0, std::nullopt, std::nullopt, NSFileTypeBeyond::SymbolicLink}, 0},
        {"caps", "", "File", {NSFileTypeUnknown, std::nullopt, std::nullopt, std::nullopt}, 0},
    };
    std::string toc;
    // All cases share one archive, so their names must differ for item() to find the right one.
    for (const Case &c : cases) toc += fileXml(c.name, c.type, c.extra);
    // Written by hand so that it has no type element. The type is then unknown, but the mode is
    // still read.
    toc += "<file><name>untyped</name><mode>0600</mode></file>";
    open(toc);
    for (const Case &c : cases) {
        const auto entry = item(c.name);
        EXPECT_EQ(entry->getFileAttributes(), c.expected) << c.name;
        EXPECT_EQ(entry->fileSize(), c.size) << c.name;
        EXPECT_EQ(entry->fileType(), c.expected.NSFileType) << c.name;
        EXPECT_STREQ(entry->getPath(), c.name);
    }
    EXPECT_EQ(item("untyped")->getFileAttributes(),
              (NSFileAttributes{NSFileTypeUnknown, std::nullopt, std::nullopt, 0600}));
}

// What the design's four keys have no constant for rides beside them.
TEST_F(DirectoryItemTest, AttributesBeyondTheFourKeys) {
    struct Case {
        const char *name;
        const char *type;
        const char *extra;
        NSFileTypeBeyond typeBeyond;
        // For a symlink this is the length of its target text: "../a b/c" has 8 characters.
        std::optional<int64_t> size;
        // 0 stands for no device number.
        dev_t device;
        bool extendedAttributes;
    };
    // A number has to be digits throughout: "-1" and "3x" give device 0 rather than a partly read
    // value. Device numbers on a regular file are ignored.
    const Case cases[] = {
        {"relative", "symlink", "<link type=\"broken\">../a b/c</link>", NSFileTypeBeyond::SymbolicLink, 8, 0, false},
        {"absolute", "symlink", "<link type=\"file\">/etc/passwd</link>", NSFileTypeBeyond::SymbolicLink, 11, 0, false},
        {"pipe", "fifo", "", NSFileTypeBeyond::Fifo, std::nullopt, 0, false},
        {"null", "character special", "<device><major>1</major><minor>3</minor></device>", NSFileTypeBeyond::None,
         std::nullopt, makedev(1, 3), false},
        {"loop", "block special", "<device><major>7</major><minor>1048575</minor></device>", NSFileTypeBeyond::None,
         std::nullopt, makedev(7, 1048575), false},
        {"odd numbers", "character special", "<device><major>-1</major><minor>3x</minor></device>",
         NSFileTypeBeyond::None, std::nullopt, 0, false},
        {"no numbers", "block special", "", NSFileTypeBeyond::None, std::nullopt, 0, false},
        {"numbers on a file", "file", "<device><major>1</major><minor>3</minor></device>", NSFileTypeBeyond::None, 0,
         0, false},
        {"attributed", "file", "<ea id=\"0\"><name>user.a</name></ea>", NSFileTypeBeyond::None, 0, 0, true},
        {"attributed link", "symlink", "<link>x</link><ea><name>user.a</name></ea>", NSFileTypeBeyond::SymbolicLink,
         1, 0, true},
    };
    std::string toc;
    for (const Case &c : cases) toc += fileXml(c.name, c.type, c.extra);
    open(toc);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = item(c.name);
        const NSFileAttributes &attributes = entry->getFileAttributes();
        EXPECT_EQ(attributes.typeBeyond, c.typeBeyond);
        EXPECT_EQ(attributes.NSFileSize, c.size);
        EXPECT_EQ(attributes.NSFileDeviceIdentifier, c.device);
        EXPECT_EQ(attributes.hasExtendedAttributes, c.extendedAttributes);
        // None of these entries is a hard link, so each counts one reference and belongs to no
        // set.
        EXPECT_EQ(attributes.NSFileReferenceCount, 1u);
        EXPECT_EQ(attributes.hardLinkSet, 0u);
    }
}

// Linux holds 12 bits of major and 20 of minor: larger numbers would land on another device's
// (4097:1 on 1:1, /dev/mem), so such an entry is no device at all.
TEST_F(DirectoryItemTest, DeviceNumbersLinuxCannotHoldMakeNoDevice) {
    struct Case {
        const char *name, *type, *major, *minor;
        std::optional<dev_t> device;  // nothing: no device, an entry of unknown type
    };
    // The first row holds the largest numbers that fit, 2^12 - 1 and 2^20 - 1, and the next ones
    // step just past them. 4294967297 is 2^32 + 1: cut to 32 bits it would be 1 and turn the entry
    // into device 1:3, which is /dev/null. The last minor overflows 64 bits as well.
    const Case cases[] = {
        {"largest", "character special", "4095", "1048575", makedev(4095, 1048575)},
        {"major past 12 bits", "character special", "4097", "1", std::nullopt},
        {"major 4096", "block special", "4096", "0", std::nullopt},
        {"minor past 20 bits", "block special", "1", "1048576", std::nullopt},
        {"major past 32 bits", "character special", "4294967297", "3", std::nullopt},
        {"minor past 64 bits", "character special", "1", "99999999999999999999999", std::nullopt},
    };
    std::string toc;
    for (const Case &c : cases)
        toc += fileXml(c.name, c.type,
                       std::string("<device><major>") + c.major + "</major><minor>" + c.minor + "</minor></device>");
    open(toc);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = item(c.name);
        const NSFileAttributes &attributes = entry->getFileAttributes();
        EXPECT_EQ(attributes.NSFileDeviceIdentifier, c.device.value_or(0));
        // A refused number costs the entry its type too, so it cannot be shown as a device with
        // number 0.
        if (c.device)
            EXPECT_EQ(attributes.NSFileType, makeXARTypeFromStr(c.type));
        else
            EXPECT_EQ(attributes.NSFileType, NSFileTypeUnknown);
        EXPECT_EQ(attributes.typeBeyond, NSFileTypeBeyond::None);
    }
}

TEST_F(DirectoryItemTest, ChildrenAreFiledByNameAndOnlyInDirectories) {
    open(fileXml("d", "directory") + fileXml("f", "file") + fileXml("x", "file") +
         fileXml("y", "file") + fileXml("x", "socket"));
    const auto directory = item("d"), file = item("f");
    // Two entries share the path "x", so they are taken by their position in the table of
    // contents: 2 is the file and 4 the socket.
    const auto x1 = XARDirectoryItem::fromXARFile(archive_->entries()[2]);
    const auto x2 = XARDirectoryItem::fromXARFile(archive_->entries()[4]);
    directory->addContents(x1);
    directory->addContents(item("y"));
    directory->addContents(x2);  // the later same-named child wins
    // A child added to something other than a directory is dropped without an error, as the empty
    // list below shows.
    file->addContents(item("y"));

    const auto &names = directory->getContentNames();
    // Compared as a set because the order of the names is not part of the check. The size check
    // beside it catches a name listed twice, which a set would hide.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(file->getContentNames().empty());
    // Addresses are compared, not contents: callers get a reference to one kept object, not a new
    // list per call.
    EXPECT_EQ(&directory->getContentNames(), &names) << "the same object every time";
    EXPECT_EQ(&file->getFileAttributes(), &file->getFileAttributes());
}

TEST_F(DirectoryItemTest, CachesAreBuiltOnceWhenManyThreadsAskAtOnce) {
    std::string toc = fileXml("d", "directory");
    open(toc + fileXml("a", "file") + fileXml("b", "file"));
    // Each round needs a fresh item, since the caches of one item are built a single time and the
    // race exists just at that first call.
    for (int round = 0; round < 20; ++round) {
        const auto directory = item("d");
        // Children are added before the threads start, so the threads do nothing but read.
        directory->addContents(item("a"));
        directory->addContents(item("b"));
        // Sized up front, so that each thread writes its own slot and the vectors need no lock.
        std::vector<const void *> names(8), attributes(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                names[t] = &directory->getContentNames();
                attributes[t] = &directory->getFileAttributes();
            });
        // Joining comes first, so every slot is filled and visible before the sets are built.
        for (auto &thread : threads) thread.join();
        // One distinct address among eight means that all threads were given the same object.
        EXPECT_EQ(std::set<const void *>(names.begin(), names.end()).size(), 1u);
        EXPECT_EQ(std::set<const void *>(attributes.begin(), attributes.end()).size(), 1u);
        EXPECT_EQ(directory->getContentNames().size(), 2u);
    }
}

}  // namespace
