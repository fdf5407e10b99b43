// Archives written by bsdtar, with every compression and checksum kind it offers, read back
// through the library's calls: the same tree, properties and contents as `bsdtar -x` gives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "support/archive_handle.h"

using namespace testing_xar;
namespace fs = std::filesystem;

namespace {

// Packs one generated tree with bsdtar, lets bsdtar unpack it again into "out", and holds the
// library's reading of the archive against that unpacked copy, not against the source tree.
// makeTree builds the source, while prop and parseMtime turn an entry's text properties into
// values that can be compared with lstat results. Paths are gathered on both sides and compared as
// sets after the loop, so an entry that one side lacks is noticed too.
void makeTree(const fs::path &root) {
    // The fixed seed gives the same bytes on every run. Random bytes barely compress while the
    // repeated line in text compresses very well, so the codecs meet both extremes.
    std::mt19937 random(7);
    std::string noise(700 * 1024, '\0');
    for (char &c : noise) c = static_cast<char>(random());
    std::string text;
    while (text.size() < 300 * 1024) text += "every entry of the archive at every depth\n";

    // Comes before the writes because fopen creates no parent directories.
    fs::create_directories(root / "docs/api/deep/deeper");
    auto write = [&](const fs::path &path, const std::string &bytes) {
        std::FILE *f = std::fopen((root / path).c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    write("readme.txt", "hello\n");
    write("empty", "");
    write("noise.bin", noise);
    write("docs/guide.txt", text);
    write("docs/api/index.html", "<html></html>\n");
    write("docs/api/deep/deeper/leaf", "leaf\n");
    write("名前.txt", "non-Latin-1 names are written in base64\n");
    write("with space & amp.txt", "xml escapes\n");
    write(".hidden", "dot\n");
    fs::create_symlink("readme.txt", root / "link");
    // Needs readme.txt to exist already. Both names then share one inode, and so one mode and one
    // date.
    fs::create_hard_link(root / "readme.txt", root / "docs/hardlink");
    chmod((root / "noise.bin").c_str(), 0600);
    chmod((root / "docs/api").c_str(), 0700);
    chmod((root / "docs/guide.txt").c_str(), 0755);
    // A fixed old date, so that the dates compared are not all "now".
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Set after the content is written, since a write would move the modification time to now.
    utimensat(AT_FDCWD, (root / "docs/guide.txt").c_str(), times, 0);
}

time_t parseMtime(const std::string &text) {
    // strptime stops after the seconds and leaves the trailing "Z" unread. timegm takes the fields
    // as UTC, where mktime would shift them by the local zone: 2001-09-09T01:46:40Z gives
    // 1000000000.
    std::tm parts{};
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    return timegm(&parts);
}

std::string prop(xar_file_t entry, const char *key) {
    const char *value = nullptr;
    // A missing or null property becomes an empty string, because building a std::string from a
    // null pointer is undefined.
    return xar_prop_get(entry, key, &value) == 0 && value ? value : "";
}

class BsdtarRoundTrip : public ::testing::TestWithParam<std::tuple<const char *, const char *>> {};

TEST_P(BsdtarRoundTrip, ReadsBackWhatBsdtarExtracts) {
    const auto [compression, checksum] = GetParam();
    TempDir dir;
    makeTree(dir.path() / "tree");
    const std::string archivePath = (dir.path() / "a.xar").string();
    const std::string options = std::string("xar:compression=") + compression + ",xar:checksum=" +
                                checksum + ",xar:toc-checksum=" + checksum;
    // Packing "." from inside the tree keeps the temporary directory out of the stored paths.
    ASSERT_EQ(run("cd " + shellQuote((dir.path() / "tree").string()) + " && bsdtar --format=xar --options " +
                  options + " -cf " + shellQuote(archivePath) + " ."),
              0);
    fs::create_directories(dir.path() / "out");
    // The p flag restores the stored modes whatever the umask is, which the mode comparison below
    // relies on.
    ASSERT_EQ(run("bsdtar -xpf " + shellQuote(archivePath) + " -C " + shellQuote((dir.path() / "out").string())), 0);

    OpenArchive archive(archivePath);
    ASSERT_TRUE(archive);

    std::set<std::string> ours, theirs;
    for (const auto &item : fs::recursive_directory_iterator(dir.path() / "out"))
        theirs.insert(item.path().lexically_relative(dir.path() / "out").string());

    int hardlinksRead = 0;
    for (xar_file_t entry : archive.entries()) {
        const std::string path = OpenArchive::pathOf(entry);
        ours.insert(path);
        SCOPED_TRACE(path);
        struct stat st {};
        // lstat looks at a symlink itself, where stat would follow it to readme.txt.
        ASSERT_EQ(lstat((dir.path() / "out" / path).c_str(), &st), 0);

        const std::string type = prop(entry, "type");
        if (type == "directory") {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
        if (type == "symlink") {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(prop(entry, "link"), fs::read_symlink(dir.path() / "out" / path).string());
            // The link's own mode and date are not compared.
            continue;
        }
        // The mode is octal text, so "0644" reads as 420. The mask drops the file type bits from
        // st_mode.
        EXPECT_EQ(std::strtol(prop(entry, "mode").c_str(), nullptr, 8), st.st_mode & 07777);
        if (type == "file" || type == "directory") {
            EXPECT_EQ(parseMtime(prop(entry, "mtime")), st.st_mtime);
        }
        if (type == "file") {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(archive.extract(entry), readFile(dir.path() / "out" / path));
            EXPECT_EQ(std::strtoull(prop(entry, "data/size").c_str(), nullptr, 10),
                      static_cast<unsigned long long>(st.st_size));
        }
        if (type == "hardlink") {
            // One member carries the data and the other names it; both extract it.
            EXPECT_EQ(archive.extract(entry), readFile(dir.path() / "out" / path));
            ++hardlinksRead;
        }
    }
    EXPECT_EQ(ours, theirs);
    // The sets would also be equal if both sides had lost or renamed an entry in the same way, so
    // two telling paths are looked for by name.
    EXPECT_TRUE(ours.count("名前.txt"));
    EXPECT_TRUE(ours.count("docs/api/deep/deeper/leaf"));
    EXPECT_EQ(hardlinksRead, 2) << "readme.txt and docs/hardlink";
}

// Five compressions times three checksums make 15 runs.
INSTANTIATE_TEST_SUITE_P(EveryCompressionAndChecksum, BsdtarRoundTrip,
                         ::testing::Combine(::testing::Values("none", "gzip", "bzip2", "lzma", "xz"),
                                            ::testing::Values("none", "sha1", "md5")),
                         [](const auto &info) {
                             // Gives names such as gzip_sha1, as a test name may hold letters,
                             // digits and underscores.
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

}  // namespace
