// The cpio tree: what Debian's cpio writes, read back entry by entry against the tree on
// disk; archives that lie; names, hard links and devices; the saved form and its checks.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "compact_tree.h"
#include "payload_tree.h"
#include "support/cpio_writer.h"
#include "support/fixtures.h"
#include "support/payload_fixtures.h"

namespace {

namespace fs = std::filesystem;
using payload::NodeType;
using payload::PayloadTree;
using payload::TreeBuilder;
using testing_payload::CpioEntry;
using testing_payload::CpioForm;
using testing_payload::cpioArchive;

// The span borrows the string's own buffer without copying, so the string has to outlive every use
// of it. That is why callers keep each archive in a named variable, or a reference to one, rather
// than passing a temporary here.
std::span<const uint8_t> bytesOf(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// The tree of archive fed in pieces of piece bytes (0: all at once).
std::unique_ptr<PayloadTree> build(const std::string &archive, TreeBuilder &builder, size_t piece = 0) {
    // A piece of 0 is turned into one byte more than the archive's length, which makes the loop
    // run once with all the bytes. An empty archive skips the loop and goes straight to finish().
    const auto bytes = bytesOf(archive);
    if (piece == 0) piece = bytes.size() + 1;
    // The last piece is cut to what is left: 10 bytes in pieces of 4 are fed as 4, 4 and 2. A
    // refused piece ends the pass without finish(), and null comes back. The caller holds the
    // builder, so it can still ask why() for the reason.
    for (size_t at = 0; at < bytes.size(); at += piece)
        if (!builder.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)))) return nullptr;
    return builder.finish();
}

// For archives expected to be accepted. A refusal is recorded here with the builder's reason,
// because the builder is gone once this returns. The failure does not stop the test, so a caller
// has to assert the result before using it.
std::unique_ptr<PayloadTree> build(const std::string &archive) {
    TreeBuilder builder;
    auto tree = build(archive, builder);
    EXPECT_TRUE(tree) << builder.why();
    return tree;
}

// An extent is a place in the archive's decoded bytes, not in the tree, so this needs the same
// archive the tree was built from. substr throws if the offset lies past the end, and quietly
// shortens a size that runs over, in which case the comparison with the expected text fails.
std::string dataOf(const PayloadTree &tree, const std::string &archive, PayloadTree::Node node) {
    const auto extent = tree.extent(node);
    return archive.substr(extent.offset, extent.size);
}

// Names come in the tree's own listing order, which several tests compare directly. Returning true
// asks for the next child; returning false would end the walk early.
std::vector<std::string> childNames(const PayloadTree &tree, PayloadTree::Node directory) {
    std::vector<std::string> names;
    tree.forEachChild(directory, [&](std::string_view name, PayloadTree::Node) {
        names.emplace_back(name);
        return true;
    });
    return names;
}

// A missing path is recorded as a failure and answered with 0, the root's number. The test then
// goes on with a node that exists instead of reading an empty optional, though later failures in
// it may only follow from this one.
PayloadTree::Node nodeAt(const PayloadTree &tree, const std::string &path) {
    const auto node = tree.lookup(path);
    EXPECT_TRUE(node) << path;
    return node.value_or(0);
}

// Maps the mode that lstat gives to the tree's own kinds, so that both sides can be compared. A
// mode that matches none of the tests above the last line counts as a regular file.
NodeType typeOnDisk(mode_t mode) {
    if (S_ISDIR(mode)) return NodeType::Directory;
    if (S_ISLNK(mode)) return NodeType::SymbolicLink;
    if (S_ISFIFO(mode)) return NodeType::Fifo;
    if (S_ISCHR(mode)) return NodeType::CharacterDevice;
    if (S_ISBLK(mode)) return NodeType::BlockDevice;
    if (S_ISSOCK(mode)) return NodeType::Socket;
    return NodeType::Regular;
}

// The parameter is the name of the cpio format, handed to cpioOfTree when the sample tree is
// archived.
class DebianCpioTest : public testing::TestWithParam<const char *> {};

// Walks the tree on disk and looks each path up in the built tree. That direction alone would miss
// nodes the tree has too many of, so the count after the loop closes the gap.
TEST_P(DebianCpioTest, EveryEntryIsAsOnDisk) {
    testing_xar::TempDir dir;
    const fs::path root = dir.path() / "tree";
    testing_payload::makeSampleTree(root);
    const std::string archive = testing_payload::cpioOfTree(root, GetParam());
    ASSERT_FALSE(archive.empty());
    const auto tree = build(archive);
    ASSERT_TRUE(tree);

    struct stat rootStat {};
    // lstat is used here and below so that a symbolic link is judged by its own mode, size and
    // time, not by those of its target.
    ASSERT_EQ(lstat(root.c_str(), &rootStat), 0);
    EXPECT_EQ(tree->info(payload::Payload::kRoot).mtime, rootStat.st_mtime);
    EXPECT_EQ(tree->info(payload::Payload::kRoot).permissions, rootStat.st_mode & 07777);

    // The recursive iterator does not yield the directory it starts from, so this counts all but
    // the root. The node count is therefore compared with one more than this.
    size_t onDisk = 0;
    // Ties an inode on disk to the set number the tree gave its first name met here.
    std::map<ino_t, uint32_t> setOfInode;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        ++onDisk;
        const std::string path = item.path().lexically_relative(root).string();
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(lstat(item.path().c_str(), &st), 0);
        const auto node = nodeAt(*tree, path);
        const auto info = tree->info(node);
        EXPECT_EQ(info.type, typeOnDisk(st.st_mode));
        EXPECT_EQ(info.permissions, st.st_mode & 07777);
        EXPECT_EQ(info.mtime, st.st_mtime);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(info.size, static_cast<uint64_t>(st.st_size));
            EXPECT_EQ(dataOf(*tree, archive, node), testing_xar::readFile(item.path()));
            // Equality with the disk's link count holds because all names of the file lie inside
            // the archived tree. The tree counts the names it has seen, so a link from outside
            // would make the two differ.
            EXPECT_EQ(info.linkCount, st.st_nlink);
            if (st.st_nlink > 1) {
                EXPECT_NE(info.linkSet, 0u);
                // emplace leaves an existing entry alone. The first name of an inode stores its
                // set number and later names get that stored number back, so the next line
                // compares them with the first. Two names of one file in different sets would fail
                // there.
                const auto [known, fresh] = setOfInode.emplace(st.st_ino, info.linkSet);
                EXPECT_EQ(known->second, info.linkSet);
            } else {
                EXPECT_EQ(info.linkSet, 0u);
            }
        } else if (S_ISLNK(st.st_mode)) {
            // A link's text is checked twice: once as the entry's data in the archive, and once as
            // the copy in the tree, which can be read without the archive. The size on disk of a
            // symbolic link is the length of its text.
            EXPECT_EQ(dataOf(*tree, archive, node), fs::read_symlink(item.path()).string());
            EXPECT_EQ(tree->linkText(node), fs::read_symlink(item.path()).string()) << "the text the tree keeps";
            EXPECT_EQ(info.size, static_cast<uint64_t>(st.st_size));
        } else if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> names;
            for (const auto &child : fs::directory_iterator(item.path())) names.push_back(child.path().filename());
            auto listed = childNames(*tree, node);
            EXPECT_EQ(tree->childCount(node), names.size());
            // The file system gives its entries in no particular order while the tree keeps the
            // archive's, so both lists are sorted and only the set of names is compared. Order is
            // checked separately at the end, for the root alone.
            std::sort(names.begin(), names.end());
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, names);
        }
    }
    EXPECT_EQ(tree->nodeCount(), onDisk + 1);
    // The sample tree has exactly one file with several names. This also guards the checks above:
    // if the links were lost when the sample was made, the branch for linked files would not run
    // at all.
    EXPECT_EQ(setOfInode.size(), 1u);

    // Listings keep the order the archive has its entries in (GNU cpio puts hard links last).
    std::vector<std::string> topLevel;
    const std::string archived = dir.write("archive.cpio", archive);
    // The expected order comes from the cpio program's own listing of the same archive,
    // independent of the reader under test. A leading "./" is dropped, then the root's "." and
    // names with a slash are left out, so "./sub" becomes "sub" and "./sub/x" is passed over.
    std::istringstream listed(testing_xar::outputOf("cpio -it --quiet < " + testing_xar::shellQuote(archived)));
    for (std::string line; std::getline(listed, line);) {
        if (line.starts_with("./")) line.erase(0, 2);
        if (line != "." && line.find('/') == std::string::npos) topLevel.push_back(line);
    }
    EXPECT_EQ(childNames(*tree, payload::Payload::kRoot), topLevel);
}

TEST_P(DebianCpioTest, PiecesOfAnySizeGiveTheSameTree) {
    testing_xar::TempDir dir;
    testing_payload::makeSampleTree(dir.path() / "tree");
    const std::string archive = testing_payload::cpioOfTree(dir.path() / "tree", GetParam());
    const auto whole = build(archive);
    ASSERT_TRUE(whole);
    // The odc header is 76 bytes long and the newc and crc headers 110, so the sizes around those
    // make pieces end just before, at and just after a header's end. The smallest sizes cut
    // through single header fields, which means the builder has to carry partial input from one
    // feed to the next.
    for (size_t piece : {1, 2, 3, 5, 75, 76, 77, 109, 110, 111, 4096}) {
        TreeBuilder builder;
        const auto tree = build(archive, builder, piece);
        ASSERT_TRUE(tree) << piece << ": " << builder.why();
        // Comparing the saved forms covers node order, names, extents and link sets in one step,
        // without walking both trees.
        EXPECT_EQ(tree->serialize(), whole->serialize()) << piece;
    }
}

// Both tests above run once for each name, six runs in all.
INSTANTIATE_TEST_SUITE_P(Formats, DebianCpioTest, testing::Values("odc", "newc", "crc"));

// Each row one lie, or one thing no honest writer does, and what comes of it.
TEST(PayloadTreeTest, LyingArchivesAreRefusedOrTheirEntriesSkipped) {
    const CpioEntry file{.name = "./file", .data = "data"};
    // One entry and no trailer, so whatever a row appends starts exactly at good.size(). The rows
    // use that figure to check the offset given in the refusal.
    const std::string good = testing_payload::cpioEntry(file);
    const struct {
        const char *lie;
        std::string archive;
        std::string why;  // the refusal says this; empty: the tree is made
        uint64_t skipped = 0;
        std::string skippedSays{};
    } cases[] = {
        {"size past the end", good + testing_payload::cpioEntry({.name = "./big", .data = "abc", .fileSize = 1000}),
         "ends before the data of the entry at offset " + std::to_string(good.size())},
        {"no trailer", cpioArchive({file}, CpioForm::Odc, false), "ends without a trailer"},
        {"header cut short", good + cpioArchive({}).substr(0, 40),
         "ends in the middle of the header at offset " + std::to_string(good.size())},
        {"name cut short", good + testing_payload::cpioEntry({.name = "./long-name"}).substr(0, 80),
         "ends in the middle of the name"},
        {"bad magic mid-stream", good + "070708" + cpioArchive({}).substr(6),
         "no header where one should start, at offset " + std::to_string(good.size())},
        {"garbage mid-stream", good + std::string(200, 'x'), "no header where one should start"},
        {"huge name size", cpioArchive({{.name = "./a", .nameSize = 5000}}), "name longer than any path"},
        {"name size of 0", cpioArchive({{.name = "", .nameSize = 0}}), "name of no length"},
        {"not octal", [&] {
             std::string archive = cpioArchive({file});
             archive[11] = '8';  // the device's last digit
             return archive;
         }(),
         "not a number at offset 0"},
        {"checksum off", [] {
             std::string archive = cpioArchive({{.name = "./f", .data = "abcd"}}, CpioForm::NewcWithChecksum);
             // The sum in the header was taken over the original data. For "abcd" it is
             // 97+98+99+100 = 394, and with 'x' (120) in place of 'a' the bytes add up to 417, so
             // header and data no longer agree.
             archive[archive.find("abcd")] = 'x';
             return archive;
         }(),
         "does not match its checksum"},
        {"\"..\" name", cpioArchive({file, {.name = "./a/../../etc/passwd"}}), "", 1, "climbs out"},
        {"absolute name", cpioArchive({file, {.name = "/etc/passwd"}}), "", 1, "absolute"},
        {"NUL in name", cpioArchive({file, {.name = std::string("./a\0b", 5)}}), "", 1, "NUL inside"},
        {"no NUL at the end", cpioArchive({file, {.name = "./ab", .nameSize = 4}}), "", 1, "does not end with a NUL"},
        {"part over 255 bytes", cpioArchive({file, {.name = "./" + std::string(256, 'n')}}), "", 1, "longer than 255"},
        {"part of 255 bytes", cpioArchive({file, {.name = "./" + std::string(255, 'n')}}), "", 0, ""},
        {"root as a file", cpioArchive({file, {.name = "."}}), "", 1, "names the root"},
        {"unknown kind", cpioArchive({file, {.name = "./odd", .mode = 0170644}}), "", 1, "unknown kind"},
        {"link text too long", cpioArchive({file, {.name = "./l", .mode = 0120777, .data = std::string(4096, 'x')}}),
         "", 1, "longer than 4095"},
        {"bytes after the trailer", cpioArchive({file}) + std::string(512, '\0') + "junk", "", 0, ""},
    };
    // A row with a reason expects no tree and stops at the continue. The others expect a tree,
    // with the stated number of entries skipped. The reason is searched for as a part of the
    // message, so a row may leave the offset out.
    for (const auto &row : cases) {
        SCOPED_TRACE(row.lie);
        TreeBuilder builder;
        const auto tree = build(row.archive, builder);
        if (!row.why.empty()) {
            EXPECT_FALSE(tree);
            EXPECT_NE(builder.why().find(row.why), std::string::npos) << builder.why();
            continue;
        }
        ASSERT_TRUE(tree) << builder.why();
        // A skipped entry has to be stepped over to its exact end, name and data included.
        // Otherwise the trailer behind it would not be found and the archive would be refused, as
        // the row without a trailer shows.
        EXPECT_EQ(builder.skippedCount(), row.skipped);
        if (row.skipped) {
            ASSERT_FALSE(builder.skipped().empty());
            EXPECT_NE(builder.skipped()[0].find(row.skippedSays), std::string::npos) << builder.skipped()[0];
        }
        // All rows that are accepted contain "file" ahead of the odd entry, and its data has to be
        // readable whatever was skipped after it.
        EXPECT_EQ(dataOf(*tree, row.archive, nodeAt(*tree, "file")), "data");
    }
}

TEST(PayloadTreeTest, SkippedEntriesAreCountedAndAFewKept) {
    std::vector<CpioEntry> entries;
    // Not one of these entries can be placed, yet the archive itself is well formed, so a tree is
    // still made. The count covers all 100 while the list of messages stays short, which keeps an
    // archive full of bad names from filling memory with text.
    for (int i = 0; i < 100; ++i) entries.push_back({.name = "/abs" + std::to_string(i)});
    TreeBuilder builder;
    ASSERT_TRUE(build(cpioArchive(entries), builder));
    EXPECT_EQ(builder.skippedCount(), 100u);
    EXPECT_GE(builder.skipped().size(), 1u);
    EXPECT_LE(builder.skipped().size(), 10u);
    EXPECT_EQ(builder.skipped()[0], "/abs0: an absolute name");
}

// Every entry the tree leaves out is told: how many, and the first few by name and why, in
// the tree itself, so that an index loaded from the cache tells them as the pass did.
TEST(PayloadTreeTest, EntriesLeftOutAreToldByTheTreeAndItsSavedForm) {
    // The told text is fit for printing. In the name of 13 bytes the tab becomes "?" and the text
    // stops at the NUL, giving "tab?here". The name of 300 bytes is told as its first 200 and
    // "...". Even "./sub/..", which would lead back only to the root, is left out.
    const struct {
        CpioEntry entry;
        std::string told;  // the name as told, and why
    } cases[] = {
        {{.name = "../x"}, "../x: a name that climbs out with \"..\""},
        {{.name = "/abs"}, "/abs: an absolute name"},
        {{.name = "a/../../b"}, "a/../../b: a name that climbs out with \"..\""},
        {{.name = "./sub/.."}, "./sub/..: a name that climbs out with \"..\""},
        {{.name = "//etc/passwd"}, "//etc/passwd: an absolute name"},
        {{.name = std::string("tab\there\0more", 13)}, "tab?here: a NUL inside its name"},
        {{.name = "odd", .mode = 0170644}, "odd: an unknown kind of file"},
        {{.name = "long", .mode = 0120777, .data = std::string(4096, 'x')},
         "long: a symbolic link whose text is longer than 4095 bytes"},
        {{.name = std::string(300, 'n')}, std::string(200, 'n') + "...: a name with a part longer than 255 bytes"},
    };
    std::vector<CpioEntry> entries{{.name = "kept", .data = "data"}};
    // The entries follow the order of the table, and the comparison below relies on it: message i
    // has to belong to row i.
    for (const auto &row : cases) entries.push_back(row.entry);
    const std::string archive = cpioArchive(entries);
    const auto tree = build(archive);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->nodeCount(), 2u) << "the root and kept alone";
    const std::vector<std::string> &first = tree->leftOut().first;
    EXPECT_EQ(tree->leftOut().count, std::size(cases));
    // The table needs at least kKept rows for this to hold. Rows beyond that number are counted
    // but their text is not compared, so a new row whose message matters belongs among the first
    // kKept.
    ASSERT_EQ(first.size(), payload::LeftOut::kKept);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], cases[i].told) << i;
    // The tree is saved and loaded again, with the archive's length as the limit for its extents.
    // Both the full count and the kept messages have to survive, not just the nodes.
    const auto loaded = PayloadTree::load(tree->serialize(), archive.size());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->leftOut().count, tree->leftOut().count);
    EXPECT_EQ(loaded->leftOut().first, first);
    EXPECT_TRUE(build(cpioArchive({{.name = "kept"}}))->leftOut().first.empty());
    EXPECT_EQ(build(cpioArchive({{.name = "kept"}}))->leftOut().count, 0u);
}

TEST(PayloadTreeTest, NamesAreCleanedAndMissingParentsMade) {
    const auto tree = build(cpioArchive({
        {.name = "./deep/er/file", .mtime = 5},
        {.name = ".", .mode = 040700, .mtime = 1234},
        {.name = "./a//b/./c", .mtime = 6},
        {.name = "plain", .mtime = 7},
        {.name = "./", .mode = 040750, .mtime = 4321},
    }));
    ASSERT_TRUE(tree);
    // The last entry naming the root gives it its mode and time; the parents never listed
    // are directories of 0755 with the root's time.
    EXPECT_EQ(tree->info(0).permissions, 0750u);
    // The root is named twice, first with 1234 and then with 4321. The directories "deep" and "a"
    // are first needed before that last entry comes, and yet they show 4321 below, so the time of
    // a made parent cannot be settled until all entries have passed.
    EXPECT_EQ(tree->info(0).mtime, 4321);
    for (const char *path : {"deep", "deep/er", "a", "a/b"}) {
        const auto info = tree->info(nodeAt(*tree, path));
        EXPECT_EQ(info.type, NodeType::Directory) << path;
        EXPECT_EQ(info.permissions, 0755u) << path;
        EXPECT_EQ(info.mtime, 4321) << path;
    }
    EXPECT_EQ(tree->info(nodeAt(*tree, "a/b/c")).mtime, 6);
    EXPECT_EQ(tree->info(nodeAt(*tree, "plain")).mtime, 7);
    // A parent takes its place in the listing when a path first needs it. "deep" is therefore
    // ahead of "a", and both are ahead of "plain", although neither has an entry of its own.
    EXPECT_EQ(childNames(*tree, 0), (std::vector<std::string>{"deep", "a", "plain"}));
    EXPECT_EQ(tree->nodeCount(), 8u);
    // The empty path is the root, and a slash at the end of a path makes no difference to the
    // lookup.
    EXPECT_EQ(nodeAt(*tree, ""), 0u);
    EXPECT_EQ(nodeAt(*tree, "a/b/"), nodeAt(*tree, "a/b"));
    EXPECT_FALSE(tree->lookup("a/b/c/d"));  // a file has no entries
    EXPECT_FALSE(tree->lookup("missing"));

    // Without an entry for the root, its time is the newest of its entries'.
    const auto unlisted = build(cpioArchive({{.name = "x/y", .mtime = 50}, {.name = "z", .mtime = 90}}));
    ASSERT_TRUE(unlisted);
    EXPECT_EQ(unlisted->info(0).mtime, 90);
    // The made parent "x" takes the root's 90, not the 50 of the one file inside it.
    EXPECT_EQ(unlisted->info(nodeAt(*unlisted, "x")).mtime, 90);
}

TEST(PayloadTreeTest, ALaterEntryOfTheSameNameWins) {
    const auto tree = build(cpioArchive({
        {.name = "./d", .mode = 040755},
        {.name = "./d/inner", .data = "old"},
        {.name = "./f", .data = "first"},
        {.name = "./d", .data = "now a file"},  // the directory's entries go with it
        {.name = "./f", .mode = 040700},        // and a file becomes a directory
        {.name = "./f/new", .data = "new"},
        {.name = "./g", .data = "one"},
        {.name = "./g/h", .data = "inside"},  // an entry inside a file makes it a directory
        {.name = "./d2", .mode = 040755},
        {.name = "./d2/x", .data = "x"},
        {.name = "./d2", .data = "file"},
        {.name = "./d2", .mode = 040711},  // a directory again, without what it held before
        {.name = "./d2/y", .data = "y"},
        {.name = "./same", .data = "before"},
        {.name = "./same", .data = "after"},
    }));
    ASSERT_TRUE(tree);
    // A replaced entry keeps the place of the first entry with its name. "d" stays in front
    // although its last version came after "f".
    EXPECT_EQ(childNames(*tree, 0), (std::vector<std::string>{"d", "f", "g", "d2", "same"}));
    EXPECT_EQ(tree->info(nodeAt(*tree, "d")).type, NodeType::Regular);
    EXPECT_FALSE(tree->lookup("d/inner"));
    EXPECT_EQ(tree->info(nodeAt(*tree, "f")).type, NodeType::Directory);
    EXPECT_EQ(tree->info(nodeAt(*tree, "f")).permissions, 0700u);
    EXPECT_EQ(childNames(*tree, nodeAt(*tree, "f")), std::vector<std::string>{"new"});
    EXPECT_EQ(tree->info(nodeAt(*tree, "g")).type, NodeType::Directory);
    EXPECT_TRUE(tree->lookup("g/h"));
    EXPECT_EQ(childNames(*tree, nodeAt(*tree, "d2")), std::vector<std::string>{"y"});
    EXPECT_FALSE(tree->lookup("d2/x"));
    // "after" has 5 bytes and "before" has 6, so the size alone tells which of the two was kept.
    EXPECT_EQ(tree->info(nodeAt(*tree, "same")).size, 5u);
    EXPECT_EQ(tree->nodeCount(), 9u);  // root, d, f, f/new, g, g/h, d2, d2/y, same
}

// What the pass keeps of replaced entries goes as they are replaced: a payload of one name
// repeated (a link's text, a hard-link record) holds one copy, not all of them to the end.
TEST(PayloadTreeTest, AReplacedEntryLeavesNothingBehindInThePass) {
    auto repeated = [](int count, auto make) {
        std::vector<CpioEntry> entries;
        for (int i = 0; i < count; ++i) entries.push_back(make(i));
        return entries;
    };
    // 4000 bytes plus at most three digits stay under the limit of 4095 for a link's text, so
    // these links are accepted. They are also long enough that a copy left behind shows plainly in
    // the byte count.
    const std::string text(4000, 't');
    const auto link = [&](std::string name, int i) {
        return CpioEntry{.name = std::move(name), .mode = 0120777, .data = text + std::to_string(i)};
    };
    // Each call has an inode number of its own and claims two links, so each one opens a new set
    // whose second name does not come. Repeating one name thus takes a new record each time and
    // has to give the old one back.
    const auto hardLink = [](std::string name, int i) {
        return CpioEntry{.name = std::move(name), .data = "data" + std::to_string(i), .ino = uint64_t(i + 1), .nlink = 2};
    };
    std::vector<CpioEntry> interleaved;
    // Even rounds replace "b" and odd rounds "a", so the last two links carry 998 and 999. What is
    // left is two texts of 4003 bytes, the 2 * 4000 + 6 of the table.
    for (int i = 0; i < 1000; ++i) interleaved.push_back(link(i % 2 ? "a" : "b", i));
    std::vector<CpioEntry> subtree{{.name = "d", .mode = 040755}};
    // Half of the entries lie directly in "d" and half in "d/sub", a directory without an entry of
    // its own. Replacing "d" by a file has to release what is held at both depths.
    for (int i = 0; i < 300; ++i) {
        subtree.push_back(link("d/l" + std::to_string(i), i));
        subtree.push_back(hardLink("d/sub/h" + std::to_string(i), i));
    }
    subtree.push_back({.name = "d", .data = "a file now"});
    std::vector<CpioEntry> kinds;
    // Round 299 is the last and makes a symbolic link, so one text and no hard-link record may
    // remain. A change of kind has to release what the old kind held, not only what the new one
    // would overwrite.
    for (int i = 0; i < 300; ++i) kinds.push_back(i % 2 ? link("x", i) : hardLink("x", i));
    const struct {
        const char *shape;
        std::vector<CpioEntry> entries;
        std::string last;  // the path that is left, as the last entry made it
        size_t nodes;
        TreeBuilder::Held held;  // what the pass keeps once every entry has passed
    } cases[] = {
        {"a symbolic link repeated", repeated(1000, [&](int i) { return link("l", i); }), "l", 2,
         {text.size() + 3, 1, 0}},
        {"a hard link repeated", repeated(1000, [&](int i) { return hardLink("h", i); }), "h", 2, {0, 0, 1}},
        {"two links taking turns", interleaved, "a", 3, {2 * text.size() + 6, 2, 0}},
        {"a directory replaced by a file", subtree, "d", 2, {0, 0, 0}},
        {"a link and a hard link taking turns", kinds, "x", 2, {text.size() + 3, 1, 0}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.shape);
        const std::string archive = cpioArchive(row.entries, CpioForm::Newc);
        TreeBuilder builder;
        // The builder is fed directly instead of through build(), because held() has to be read
        // after the last entry and before finish() turns the pass into a tree.
        ASSERT_TRUE(builder.feed(bytesOf(archive))) << builder.why();
        const TreeBuilder::Held held = builder.held();
        EXPECT_EQ(held.linkTextBytes, row.held.linkTextBytes);
        EXPECT_EQ(held.textSlots, row.held.textSlots);
        EXPECT_EQ(held.linkRecords, row.held.linkRecords);
        const auto tree = builder.finish();
        ASSERT_TRUE(tree) << builder.why();
        EXPECT_EQ(tree->nodeCount(), row.nodes);
        // Searching from the back finds the last entry of that name, the one the tree should show.
        // The result is used without a check, so row.last has to name one of the row's entries
        // exactly as written.
        const CpioEntry &last = *std::find_if(row.entries.rbegin(), row.entries.rend(),
                                              [&](const CpioEntry &entry) { return entry.name == row.last; });
        const auto node = nodeAt(*tree, row.last);
        if (last.mode == 0120777) {
            EXPECT_EQ(tree->linkText(node), last.data);
        } else {
            EXPECT_EQ(tree->info(node).type, NodeType::Regular);
            EXPECT_EQ(dataOf(*tree, archive, node), last.data);
            EXPECT_EQ(tree->info(node).linkSet, 0u);  // the one member left of its set
        }
    }
}

// A hard-link record given back is taken again by a later entry: the sets are still
// numbered in the order of their first member in the payload.
TEST(PayloadTreeTest, HardLinkSetsKeepThePayloadsOrderWhenRecordsAreReused) {
    const std::string archive = cpioArchive({
        {.name = "p", .data = "P", .ino = 5, .nlink = 2},
        {.name = "q", .data = "Q", .ino = 6, .nlink = 2},
        {.name = "p", .data = "plain"},                    // p's record is free again
        {.name = "r", .data = "R", .ino = 7, .nlink = 2},  // and r takes it
        {.name = "s", .data = "", .ino = 6, .nlink = 2},
        {.name = "t", .data = "", .ino = 7, .nlink = 2},
    });
    TreeBuilder builder;
    const auto tree = build(archive, builder);
    ASSERT_TRUE(tree) << builder.why();
    // By place of record, r would come before q, since it sits in the one p gave back. The
    // expected numbers, q and s in set 1 and r and t in set 2, follow the first member met in the
    // payload instead.
    auto info = [&](const char *path) { return tree->info(nodeAt(*tree, path)); };
    EXPECT_EQ(info("p").linkSet, 0u);
    EXPECT_EQ(info("q").linkSet, 1u);
    EXPECT_EQ(info("s").linkSet, 1u);
    EXPECT_EQ(info("r").linkSet, 2u);
    EXPECT_EQ(info("t").linkSet, 2u);
    // The second name of each set has no data in the archive, so its extent has to point at the
    // data of the first.
    EXPECT_EQ(dataOf(*tree, archive, nodeAt(*tree, "s")), "Q");
    EXPECT_EQ(dataOf(*tree, archive, nodeAt(*tree, "t")), "R");
}

TEST(PayloadTreeTest, HardLinkSetsServeTheMemberWithTheData) {
    // A set's data is chosen by what its members carry. Real bytes win over this placeholder and
    // over an empty member, and an empty member wins over the placeholder. When all members carry
    // the placeholder, it is taken as the file's true text.
    const std::string placeholder = "NULLcanary";
    const struct {
        const char *writer;
        std::vector<CpioEntry> entries;
        CpioForm form = CpioForm::Odc;
        std::string data;  // what every member serves
        uint32_t linkCount;
    } cases[] = {
        {"Apple, placeholder first",
         {{.name = "a", .data = placeholder, .ino = 5, .nlink = 2}, {.name = "b", .data = "real", .ino = 5, .nlink = 2}},
         CpioForm::Odc, "real", 2},
        {"Apple, placeholder last",
         {{.name = "a", .data = "real", .ino = 5, .nlink = 2}, {.name = "b", .data = placeholder, .ino = 5, .nlink = 2}},
         CpioForm::Odc, "real", 2},
        {"Apple, an empty file",
         {{.name = "a", .data = placeholder, .ino = 5, .nlink = 3}, {.name = "b", .data = "", .ino = 5, .nlink = 3},
          {.name = "c", .data = placeholder, .ino = 5, .nlink = 3}},
         CpioForm::Odc, "", 3},
        {"a file whose text is the placeholder's",
         {{.name = "a", .data = placeholder, .ino = 5, .nlink = 2}, {.name = "b", .data = placeholder, .ino = 5, .nlink = 2}},
         CpioForm::Odc, placeholder, 2},
        {"GNU odc, data in every member",
         {{.name = "a", .data = "same", .ino = 5, .nlink = 2}, {.name = "b", .data = "same", .ino = 5, .nlink = 2}},
         CpioForm::Odc, "same", 2},
        {"newc, data in the last",
         {{.name = "a", .data = "", .ino = 5, .nlink = 2}, {.name = "b", .data = "last", .ino = 5, .nlink = 2}},
         CpioForm::Newc, "last", 2},
        {"one member in the payload",
         {{.name = "a", .data = "alone", .ino = 5, .nlink = 4}}, CpioForm::Odc, "alone", 1},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.writer);
        const std::string archive = cpioArchive(row.entries, row.form);
        const auto tree = build(archive);
        ASSERT_TRUE(tree);
        // Each name is looked up, not just the one that carried the data, because a reader may
        // open the file by any of them. Size and link count have to agree as well.
        for (const auto &entry : row.entries) {
            const auto node = nodeAt(*tree, entry.name);
            EXPECT_EQ(dataOf(*tree, archive, node), row.data) << entry.name;
            EXPECT_EQ(tree->info(node).size, row.data.size());
            // The count is that of members found in the payload, not what the headers claim. The
            // last row claims 4 links but has one name, so its count is 1 and it belongs to no
            // set.
            EXPECT_EQ(tree->info(node).linkCount, row.linkCount);
            EXPECT_EQ(tree->info(node).linkSet, row.linkCount > 1 ? 1u : 0u);
        }
    }
}

TEST(PayloadTreeTest, HardLinksAreKeyedByDeviceAndInodeAmongNamesOfMoreThanOneLink) {
    const std::string archive = cpioArchive({
        {.name = "a", .data = "A", .dev = 1, .ino = 7, .nlink = 2},
        {.name = "b", .data = "B", .dev = 2, .ino = 7, .nlink = 2},   // another device: another file
        {.name = "c", .data = "C", .dev = 1, .ino = 7, .nlink = 1},   // one link: not a member
        {.name = "d", .data = "DD", .dev = 1, .ino = 7, .nlink = 2},  // a's
        {.name = "e", .data = "E", .dev = 2, .ino = 7, .nlink = 2},   // b's
        {.name = "f", .mode = 040755, .dev = 1, .ino = 7, .nlink = 2},
        {.name = "g", .data = "G", .dev = 3, .ino = 9, .nlink = 2},
        {.name = "g", .data = "again", .dev = 4, .ino = 9, .nlink = 1},  // takes g's name, and out of its set
        {.name = "h", .data = "H", .dev = 3, .ino = 9, .nlink = 2},
    });
    const auto tree = build(archive);
    ASSERT_TRUE(tree);
    // Sets are numbered from 1 by their first member: a and d are set 1, b and e set 2. The inode
    // number 7 alone would have joined all four.
    auto info = [&](const char *path) { return tree->info(nodeAt(*tree, path)); };
    EXPECT_EQ(info("a").linkSet, 1u);
    EXPECT_EQ(info("d").linkSet, 1u);
    EXPECT_EQ(info("b").linkSet, 2u);
    EXPECT_EQ(info("e").linkSet, 2u);
    // Members a and d both carry data, "A" and "DD". The later one is served under both names.
    EXPECT_EQ(dataOf(*tree, archive, nodeAt(*tree, "a")), "DD");
    EXPECT_EQ(info("a").linkCount, 2u);
    EXPECT_EQ(info("c").linkSet, 0u);
    // A directory's link count is no sign of a hard link, so f stays out of the set even with the
    // same device, inode and count as a.
    EXPECT_EQ(info("f").linkSet, 0u);
    EXPECT_EQ(info("g").linkSet, 0u);
    // Once g is replaced by a file outside the set, h is the only member left and counts as a
    // plain file with one link.
    EXPECT_EQ(info("h").linkSet, 0u);
    EXPECT_EQ(info("h").linkCount, 1u);
    EXPECT_EQ(dataOf(*tree, archive, nodeAt(*tree, "g")), "again");
}

TEST(PayloadTreeTest, DevicesGetLinuxNumbersOrBecomeEmptyFiles) {
    // Linux device numbers have 12 bits for the major and 20 for the minor, so 4095 and 0xfffff
    // are the last that fit. The rows with 4096 and 0x100000 are each one past a limit. The odc
    // form has a single field of six octal digits, 18 bits, of which 0x3ffff is the largest value.
    const struct {
        const char *device;
        CpioForm form;
        uint64_t major, minor;
        std::optional<dev_t> linux;  // none: an empty regular file
    } cases[] = {
        {"odc, macOS's encoding", CpioForm::Odc, 0, 0x3ffff, makedev(0, 0x3ffff)},
        {"odc, small", CpioForm::Odc, 0, 2, makedev(0, 2)},
        {"newc", CpioForm::Newc, 8, 1, makedev(8, 1)},
        {"newc, a minor past 8 bits", CpioForm::Newc, 259, 0x12345, makedev(259, 0x12345)},
        {"newc, the largest Linux has", CpioForm::Newc, 4095, 0xfffff, makedev(4095, 0xfffff)},
        {"newc, a major past 4095", CpioForm::Newc, 4096, 1, std::nullopt},
        {"newc, a minor past 20 bits", CpioForm::Newc, 1, 0x100000, std::nullopt},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.device);
        // The two modes differ only in their kind, character or block device, and share the
        // permissions 0640. The permissions have to stay even when the node becomes an empty file.
        for (uint32_t kind : {020640u, 060640u}) {
            const auto tree = build(cpioArchive({{.name = "dev", .mode = kind, .rdevMajor = row.major, .rdevMinor = row.minor}},
                                                row.form));
            ASSERT_TRUE(tree);
            const auto info = tree->info(nodeAt(*tree, "dev"));
            EXPECT_EQ(info.permissions, 0640u);
            if (row.linux) {
                EXPECT_EQ(info.type, kind == 020640u ? NodeType::CharacterDevice : NodeType::BlockDevice);
                EXPECT_EQ(info.rdev, *row.linux);
            } else {
                EXPECT_EQ(info.type, NodeType::Regular);
                EXPECT_EQ(info.size, 0u);
                EXPECT_EQ(info.rdev, 0u);
            }
        }
    }
}

// A directory of many entries is looked into through the index, not along its listing.
TEST(PayloadTreeTest, ALargeDirectoryIsIndexed) {
    std::vector<CpioEntry> entries;
    constexpr int kEntries = 100'000;
    for (int i = 0; i < kEntries; ++i) entries.push_back({.name = "./big/f" + std::to_string(i)});
    const auto tree = build(cpioArchive(entries));
    ASSERT_TRUE(tree);
    const auto big = nodeAt(*tree, "big");
    EXPECT_EQ(tree->childCount(big), static_cast<size_t>(kEntries));
    // A search along the listing would compare about 50,000 names on average for each of these
    // 100,000 lookups, some 5 billion in all.
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(tree->lookup("big/f" + std::to_string(i))) << i;
    EXPECT_FALSE(tree->lookup("big/f" + std::to_string(kEntries)));
    size_t seen = 0;
    tree->forEachChild(big, [&](std::string_view name, PayloadTree::Node) {
        EXPECT_EQ(name, "f" + std::to_string(seen));
        // Returns false at the tenth child. If the walk ignored that, seen would go on past 10.
        // The names are expected to be f0, f1 and so on, the order of the archive.
        return ++seen < 10;
    });
    EXPECT_EQ(seen, 10u);
}

// glibc counts blocks taken from its heaps and large blocks mapped on their own in two separate
// figures. The tree's big arrays may be of the second kind, so both are added.
size_t heapInUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// VmRSS or VmHWM of this process, in bytes.
size_t memoryFigure(const std::string &name) {
    // A line looks like "VmRSS:   1234 kB". stoull passes over the blanks and stops at the unit,
    // so that line gives 1234 * 1024 = 1263616 bytes. The colon makes the name match in full, and
    // a figure that is not there gives 0.
    std::istringstream status(testing_xar::readFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
    return 0;
}

// Xcode's Content has about 440,000 paths; a tree of 300,000 must stay compact. Prints the
// figure; fails only far above the design's bound.
TEST(PayloadTreeTest, ATreeCostsAFewTensOfBytesAnEntryBesideItsNames) {
    constexpr int kDirectories = 3'000, kFilesEach = 99;
    std::string archive;
    size_t nameBytes = 0;
    for (int d = 0; d < kDirectories; ++d) {
        const std::string directory = "./Contents/Developer/dir" + std::to_string(d);
        archive += testing_payload::cpioEntry({.name = directory, .mode = 040755});
        // Only the last part of the path is counted: for "./Contents/Developer/dir0" that is 4
        // bytes. The names of the shared parents are added once, further down.
        nameBytes += directory.size() - directory.rfind('/') - 1;
        for (int f = 0; f < kFilesEach; ++f) {
            const std::string file = "file-" + std::to_string(f) + ".h";
            archive += testing_payload::cpioEntry({.name = directory + "/" + file, .data = "x"});
            nameBytes += file.size();
        }
    }
    // An archive of no entries is just the trailer, which ends the entries joined by hand above.
    archive += cpioArchive({});
    {
        // Under another allocator these figures do not move. An allocation of 1 MiB that does not
        // show up in them means the measurement would say nothing, so the test is skipped. The
        // block frees the probe again before the baseline is taken.
        const size_t empty = heapInUse();
        const std::vector<char> probe(1 << 20, 'x');
        if (heapInUse() - empty < probe.size()) GTEST_SKIP() << "the heap's figures are glibc's, whose allocator this build does not use";
    }
    const size_t entries = kDirectories * (1 + kFilesEach) + 3;  // and the root, Contents, Developer
    nameBytes += std::string_view("ContentsDeveloper").size();
    // Freed memory is handed back to the system first. Otherwise the builder could fill pages that
    // are already resident, and the peak would come out too low.
    malloc_trim(0);
    const size_t before = heapInUse();
    // The peak: resident memory's high-water mark, reset to what is resident now.
    testing_xar::run("echo 5 > /proc/" + std::to_string(getpid()) + "/clear_refs");
    // The archive is already in memory at this point, so it is part of the baseline and is not
    // charged to the tree.
    const size_t residentBefore = memoryFigure("VmRSS");
    TreeBuilder builder;
    const auto bytes = bytesOf(archive);
    for (size_t at = 0; at < bytes.size(); at += 1 << 20)
        ASSERT_TRUE(builder.feed(bytes.subspan(at, std::min<size_t>(1 << 20, bytes.size() - at))));
    auto tree = builder.finish();
    // Read directly after finish(), so that the peak covers the making of the final tree but not
    // the checks and printing that follow.
    const size_t peak = memoryFigure("VmHWM") - residentBefore;
    ASSERT_TRUE(tree) << builder.why();
    ASSERT_EQ(tree->nodeCount(), entries);
    malloc_trim(0);
    // The builder is still alive here, so whatever it holds after finish() is counted together
    // with the tree.
    const size_t kept = heapInUse() - before;
    const double perEntry = static_cast<double>(kept - nameBytes) / entries;
    std::printf("%zu entries, %zu bytes of names: the tree keeps %zu bytes (%.1f an entry beside its names), "
                "%.1f an entry at most while it grew; %zu bytes a record\n",
                entries, nameBytes, kept, perEntry, static_cast<double>(peak - nameBytes) / entries,
                sizeof(payload::TreeRecord));
    EXPECT_LT(perEntry, 100.0);
    // Unlike the printed peak, this one still includes the names. The bounds of 100 and 200 bytes
    // are for one entry, averaged over all 300,003.
    EXPECT_LT(static_cast<double>(peak) / entries, 200.0);
}

TEST(PayloadTreeTest, TheSavedTreeLoadsAsItWas) {
    testing_xar::TempDir dir;
    testing_payload::makeSampleTree(dir.path() / "tree");
    const std::string archive = testing_payload::cpioOfTree(dir.path() / "tree", "odc");
    const auto tree = build(archive);
    ASSERT_TRUE(tree);
    const auto saved = tree->serialize();
    // The length of the archive goes in beside the saved bytes, because only with it can load tell
    // whether the extents lie inside the stream.
    const auto loaded = PayloadTree::load(saved, archive.size());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->serialize(), saved);
    for (const char *path : {"a.txt", "sub/deeper/file.bin", "sub/hard2", "fifo"}) {
        SCOPED_TRACE(path);
        const auto node = nodeAt(*loaded, path);
        // Node numbers have to survive as well, not just the contents, so a number taken from the
        // built tree means the same file in the loaded one.
        EXPECT_EQ(node, nodeAt(*tree, path));
        EXPECT_EQ(loaded->info(node).linkCount, tree->info(node).linkCount);
        EXPECT_EQ(dataOf(*loaded, archive, node), dataOf(*tree, archive, node));
    }
}

// Saved bytes whose figures do not hold together load as nothing, however they are off.
TEST(PayloadTreeTest, ASavedTreeThatDoesNotHoldTogetherIsRefused) {
    const std::string archive = cpioArchive({
        {.name = "d", .mode = 040755},
        {.name = "d/f", .data = "data", .ino = 3, .nlink = 2},
        {.name = "g", .data = "data", .ino = 3, .nlink = 2},
        {.name = "l", .mode = 0120777, .data = "d/f"},
    });
    const auto tree = build(archive);
    ASSERT_TRUE(tree);
    const auto saved = tree->serialize();
    ASSERT_TRUE(PayloadTree::load(saved, archive.size()));
    // A saved tree starts with the header, followed by one record of fixed size for each node. The
    // children of a directory stand side by side, which is why d/f comes after all the entries of
    // the root.
    constexpr size_t kHeader = 16, kRecord = 48;
    // Nodes: root, d, g, l, d/f; fields at offset, size, mtime, name, parent, first, count, extra, mode, length.
    auto poke = [&](size_t node, size_t field, uint64_t value, size_t width) {
        auto damaged = saved;
        // Numbers are written with their lowest byte first. poke(4, 28, 99, 4) changes the four
        // bytes from 16 + 4 * 48 + 28 = 236 on, the parent of d/f. The copy is damaged and saved
        // stays whole for the next row.
        for (size_t i = 0; i < width; ++i) damaged[kHeader + node * kRecord + field + i] = static_cast<uint8_t>(value >> 8 * i);
        return damaged;
    };
    // Each row disturbs one relation. Cutting the root's count from 3 to 2 leaves l in no
    // directory, and moving g to set 2 leaves two sets of one member. The first row keeps the
    // bytes and shrinks the stream to 100. The overlong link text gets a stream of 10000, so that
    // its extent fits.
    const struct {
        const char *damage;
        std::vector<uint8_t> bytes;
        uint64_t decodedSize;
    } cases[] = {
        {"an extent past the stream", saved, 100},
        {"another version", [&] { auto b = saved; b[4] = 9; return b; }(), archive.size()},
        {"another magic", [&] { auto b = saved; b[0] = 'x'; return b; }(), archive.size()},
        {"a byte more", [&] { auto b = saved; b.push_back(0); return b; }(), archive.size()},
        {"a count past the bytes", [&] { auto b = saved; b[8] = 0xff; return b; }(), archive.size()},
        {"a parent out of range", poke(4, 28, 99, 4), archive.size()},
        {"a parent that is a file", poke(4, 28, 2, 4), archive.size()},
        {"a name out of range", poke(2, 24, 1'000'000, 4), archive.size()},
        {"a name of no length", poke(2, 46, 0, 1), archive.size()},
        {"a child range past the end", poke(1, 36, 5, 4), archive.size()},
        {"a child range that skips a node", poke(0, 36, 2, 4), archive.size()},
        {"children for a file", poke(2, 36, 1, 4), archive.size()},
        {"an unknown kind", poke(2, 44, 0170644, 2), archive.size()},
        {"a root that is a file", poke(0, 44, 0100644, 2), archive.size()},
        {"an extent that wraps", poke(2, 8, UINT64_MAX, 8), archive.size()},
        {"a hard-link set of one", poke(2, 40, 2, 4), archive.size()},
        {"a set number past the nodes", poke(2, 40, 1000, 4), archive.size()},
        {"members of one set with other extents", poke(2, 0, 1, 8), archive.size()},
        {"a directory with data", poke(1, 8, 1, 8), archive.size()},
        {"the padding byte set", poke(1, 47, 1, 1), archive.size()},
        {"a link text too long", poke(3, 8, 5000, 8), 10000},
        {"a link text past the names", poke(3, 8, 10, 8), archive.size()},
        {"a link with an extra number", poke(3, 40, 1, 4), archive.size()},
    };
    for (const auto &row : cases) EXPECT_FALSE(PayloadTree::load(row.bytes, row.decodedSize)) << row.damage;
    // All proper prefixes are tried, the empty one included, so a cut can fall within the header,
    // a record, the names or the list of entries left out.
    for (size_t length = 0; length < saved.size(); ++length)
        EXPECT_FALSE(PayloadTree::load(std::span(saved).first(length), archive.size())) << length;
    // Two names alike in one directory: the names, last but for the entries left out (a
    // count and none kept), are "d", "g", "l" and its text "d/f", "f".
    auto twins = saved;
    // Counts back over the 9 bytes at the end and the 7 of the names to the first name, then one
    // further. That turns "g" into a second "d" under the root, while all lengths and ranges stay
    // valid.
    twins[twins.size() - 9 - std::string_view("dgld/ff").size() + 1] = 'd';
    EXPECT_FALSE(PayloadTree::load(twins, archive.size()));
    // The seed is fixed, so each run damages the same bytes in the same way and a failure can be
    // repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 20'000; ++round) {
        auto damaged = saved;
        // The value combined with the byte lies between 1 and 255, so the byte does change in
        // every round.
        damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        // Some damage leaves a tree that still holds together, such as another time or another
        // letter in a name, so loading is allowed. What is tested then is that all nodes of such a
        // tree can be read and listed without a crash.
        if (const auto loaded = PayloadTree::load(damaged, archive.size())) {
            for (size_t node = 0; node < loaded->nodeCount(); ++node) {
                (void)loaded->info(static_cast<uint32_t>(node));
                loaded->forEachChild(static_cast<uint32_t>(node), [](std::string_view, uint32_t) { return true; });
            }
        }
    }
}

}  // namespace
