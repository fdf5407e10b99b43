// Payload::open over a payload's bytes: what it reads and refuses, reads of a node's bytes,
// and the on-disk index: written, read back, and ignored (then rewritten) when it is damaged,
// another key's, or of another format version or source size; not used at all when the
// directory or file is not the user's alone; no file left by a write killed halfway or by
// older versions' writes; the files pruned within a bound; none for a payload too small;
// nothing cached, and the payload refused, when its bytes or its archive change under the pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "codec/digest.h"
#include "index_cache.h"
#include "payload/payload.h"
#include "support/cpio_writer.h"
#include "support/fixtures.h"
#include "support/memory_source.h"
#include "support/payload_fixtures.h"
#include "support/pbzx_writer.h"

namespace {

namespace fs = std::filesystem;
using payload::Payload;
constexpr uint64_t kBound = uint64_t{1} << 30;
using testing_payload::MemorySource;

std::unique_ptr<Payload> open(const MemorySource &source, const Payload::Options &options, std::string &why) {
    return Payload::open(source, source.size(), options, why);
}

std::string readAll(Payload &payload, Payload::Node node, size_t piece = 4096) {
    std::string text, why;
    std::vector<uint8_t> buffer(piece);
    for (uint64_t offset = 0;;) {
        const int64_t got = payload.read(node, offset, buffer, why);
        EXPECT_GE(got, 0) << why;
        if (got <= 0) return text;
        text.append(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(got));
        offset += static_cast<uint64_t>(got);
    }
}

class PayloadOpenTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path() / "tree";
        testing_payload::makeSampleTree(root_);
    }
    std::string cpio(const std::string &format = "odc") const { return testing_payload::cpioOfTree(root_, format); }

    testing_xar::TempDir dir_;
    fs::path root_;
};

TEST_F(PayloadOpenTest, ARawCpioPayloadServesItsTree) {
    const MemorySource source(cpio());
    std::string why;
    const auto opened = open(source, {}, why);
    ASSERT_TRUE(opened) << why;
    EXPECT_FALSE(opened->fromCache());
    for (const char *path : {"a.txt", "empty", "sub/deeper/file.bin", "hard1", "sub/hard2"}) {
        SCOPED_TRACE(path);
        const auto node = opened->lookup(path);
        ASSERT_TRUE(node);
        const std::string expected = testing_xar::readFile(root_ / path);
        EXPECT_EQ(readAll(*opened, *node), expected);
        EXPECT_EQ(readAll(*opened, *node, 7), expected);  // pieces that end anywhere
        EXPECT_EQ(opened->info(*node).size, expected.size());
    }
    const auto link = opened->lookup("sub/link");
    ASSERT_TRUE(link);
    EXPECT_EQ(readAll(*opened, *link), "../a.txt");

    const auto file = *opened->lookup("sub/deeper/file.bin");
    std::vector<uint8_t> buffer(100);
    EXPECT_EQ(opened->read(file, 2950, buffer, why), 50);  // fewer at the end
    EXPECT_EQ(opened->read(file, 3000, buffer, why), 0);
    EXPECT_EQ(opened->read(file, uint64_t{1} << 40, buffer, why), 0);
    EXPECT_EQ(opened->read(*opened->lookup("sub"), 0, buffer, why), -1);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(opened->read(*opened->lookup("fifo"), 0, buffer, why), -1);
    EXPECT_EQ(opened->read(100'000, 0, buffer, why), -1);
    EXPECT_EQ(opened->childCount(Payload::kRoot), 5u);
}

std::string gzipped(const testing_xar::TempDir &dir, const std::string &bytes) {
    const std::string path = dir.write("to-gzip", bytes);
    return testing_xar::outputOf("gzip -9 -c < " + testing_xar::shellQuote(path));
}

std::string zlibbed(const std::string &bytes) {
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(length, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(out.data()), &length, reinterpret_cast<const Bytef *>(bytes.data()),
                        static_cast<uLong>(bytes.size()), 9),
              Z_OK);
    out.resize(length);
    return out;
}

// Raw or compressed, what is no payload, or no cpio archive, or a lying one, is refused in words.
TEST_F(PayloadOpenTest, WhatCannotBeReadIsRefusedInWords) {
    const std::string text = "just some text, no archive at all, long enough to be a header\n";
    const std::string noTrailer =
        testing_payload::cpioArchive({{.name = "./f", .data = "x"}}, testing_payload::CpioForm::Odc, false);
    const struct {
        const char *payload;
        std::string bytes;
        std::string why;
    } cases[] = {
        {"not a payload", "<?xml version=\"1.0\"?><plist/>", "not an installer payload"},
        {"an Apple Archive", "AA01" + std::string(60, '\0'), "Apple Archive"},
        {"pbzx of LZFSE", "pbzze" + std::string(60, '\0'), "not of xz chunks"},
        {"no trailer", noTrailer, "its cpio archive ends without a trailer"},
        {"a size past the end", testing_payload::cpioEntry({.name = "./f", .data = "x", .fileSize = 99}),
         "its cpio archive ends before the data"},
        {"empty", "", "not an installer payload"},
        {"gzip of text", gzipped(dir_, text), "its gzip data is not a cpio archive"},
        {"zlib of text", zlibbed(text), "its zlib data is not a cpio archive"},
        {"pbzx of text", testing_payload::writePbzx(text, 4096), "its pbzx data is not a cpio archive"},
        {"gzip of three bytes", gzipped(dir_, "070"), "its gzip data is not a cpio archive"},
        {"gzip of nothing", gzipped(dir_, ""), "its gzip data is not a cpio archive"},
        {"gzip of a cpio archive without a trailer", gzipped(dir_, noTrailer), "its cpio archive ends without a trailer"},
        {"pbzx of a cpio archive with a lie inside",
         testing_payload::writePbzx(testing_payload::cpioEntry({.name = "./f"}) + "070708" + std::string(200, '0'), 4096),
         "no header where one should start, at offset 80"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.payload);
        const MemorySource source(row.bytes);
        std::string why;
        EXPECT_FALSE(open(source, {}, why));
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
    }
}

// Each wrapping of the same cpio archive gives the same tree and the same bytes, indexed
// by a pass and loaded from the cache alike.
TEST_F(PayloadOpenTest, EveryWrappingServesTheSameTree) {
    const std::string odc = cpio("odc");
    const struct {
        const char *wrapping;
        std::string bytes;
    } cases[] = {
        {"raw odc", odc},
        {"raw newc", cpio("newc")},
        {"gzip", gzipped(dir_, odc)},
        {"gzip of newc", gzipped(dir_, cpio("newc"))},
        {"zlib", zlibbed(odc)},
        {"pbzx in chunks of 4 KiB", testing_payload::writePbzx(odc, 4096)},
        {"pbzx, some chunks stored", testing_payload::writePbzx(odc + std::string(12288, '\0'), 4096,
                                                               [](size_t index) { return index % 2 == 0; })},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.wrapping);
        const MemorySource source(row.bytes);
        Payload::Options options;
        options.cacheKey = row.wrapping;
        options.cacheDirectory = (dir_.path() / "cache").string();
        options.cacheSmallest = 0;
        for (bool cached : {false, true}) {
            std::string why;
            const auto opened = open(source, options, why);
            ASSERT_TRUE(opened) << why;
            EXPECT_EQ(opened->fromCache(), cached);
            for (const char *path : {"a.txt", "empty", "sub/deeper/file.bin", "hard1", "sub/hard2"})
                EXPECT_EQ(readAll(*opened, *opened->lookup(path), 1000), testing_xar::readFile(root_ / path)) << path;
            EXPECT_EQ(readAll(*opened, *opened->lookup("sub/link")), "../a.txt");
            EXPECT_EQ(opened->info(*opened->lookup("hard1")).linkCount, 2u);
            EXPECT_EQ(opened->childCount(Payload::kRoot), 5u);
        }
    }
}

TEST_F(PayloadOpenTest, AWholeChecksumThatDoesNotMatchRefusesThePayload) {
    const MemorySource source(gzipped(dir_, cpio()));
    Payload::Options options;
    options.check = Payload::WholeCheck{"sha256", std::string(64, '0')};
    std::string why;
    EXPECT_FALSE(open(source, options, why));
    EXPECT_FALSE(why.empty());
}

class PayloadCacheTest : public PayloadOpenTest {
protected:
    Payload::Options options(const std::string &key = "sha1:0123") const {
        Payload::Options options;
        options.cacheKey = key;
        options.cacheDirectory = (dir_.path() / "cache/pelto").string();
        options.cacheSmallest = 0;  // these payloads are tiny
        return options;
    }
    std::string cachePath(const std::string &key = "sha1:0123") const {
        return payload::IndexCache(options(key).cacheDirectory, key, 0).path();
    }
    // Opens the payload and checks every file against the tree on disk.
    bool openAndCheck(const MemorySource &source, const Payload::Options &options) const {
        std::string why;
        const auto opened = open(source, options, why);
        EXPECT_TRUE(opened) << why;
        if (!opened) return false;
        for (const char *path : {"a.txt", "sub/deeper/file.bin", "sub/hard2"})
            EXPECT_EQ(readAll(*opened, *opened->lookup(path)), testing_xar::readFile(root_ / path)) << path;
        EXPECT_EQ(readAll(*opened, *opened->lookup("sub/link")), "../a.txt");
        return opened->fromCache();
    }
};

TEST_F(PayloadCacheTest, TheIndexIsWrittenOnceAndReadBack) {
    const MemorySource source(cpio());
    EXPECT_FALSE(openAndCheck(source, options()));
    struct stat file {}, directory {};
    ASSERT_EQ(stat(cachePath().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(options().cacheDirectory.c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::path(cachePath()).filename().string().size(), 64u + std::strlen(".index"));
    EXPECT_TRUE(openAndCheck(source, options()));
    // Nothing is left beside it: the file was written under another name and renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(options().cacheDirectory), fs::directory_iterator()), 1);

    // No key or no directory: no cache.
    auto noKey = options();
    noKey.cacheKey.clear();
    EXPECT_FALSE(openAndCheck(source, noKey));
    auto noDirectory = options();
    noDirectory.cacheDirectory.clear();
    EXPECT_FALSE(openAndCheck(source, noDirectory));
}

TEST_F(PayloadCacheTest, AKeyNamesNoPathButItsDigest) {
    for (const std::string &key :
         std::vector<std::string>{"../../etc/passwd", "/abs/path", std::string("nul\0key", 7), std::string(5000, 'k')}) {
        const std::string path = cachePath(key);
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(options().cacheDirectory));
        EXPECT_EQ(fs::path(path).filename().string().find_first_not_of("0123456789abcdef"), 64u);
    }
    EXPECT_NE(cachePath("a"), cachePath("b"));
}

// Each row spoils the saved index one way; the next open ignores it, indexes again and
// writes an index that the open after it reads.
TEST_F(PayloadCacheTest, AnIndexThatDoesNotMatchIsIgnoredAndRewritten) {
    const std::string bytes = cpio();
    const MemorySource source(bytes);
    const std::string directory = options().cacheDirectory;
    const struct {
        const char *spoilt;
        std::function<void(const std::string &path)> spoil;
    } cases[] = {
        {"a byte flipped in the tree",
         [](const std::string &path) {
             std::string saved = testing_xar::readFile(path);
             saved[saved.size() / 2] ^= 0x40;
             std::ofstream(path, std::ios::binary) << saved;
         }},
        {"a byte flipped in the digest",
         [](const std::string &path) {
             std::string saved = testing_xar::readFile(path);
             saved.back() ^= 1;
             std::ofstream(path, std::ios::binary) << saved;
         }},
        {"cut short",
         [](const std::string &path) { fs::resize_file(path, fs::file_size(path) - 40); }},
        {"empty", [](const std::string &path) { fs::resize_file(path, 0); }},
        {"another key's",
         [&](const std::string &path) {
             Payload::Options other = options("another key");
             std::string why;
             ASSERT_TRUE(open(source, other, why)) << why;
             fs::copy_file(cachePath("another key"), path, fs::copy_options::overwrite_existing);
         }},
        {"another format version",
         [&](const std::string &path) {
             const auto saved = payload::IndexCache(directory, "sha1:0123", bytes.size()).read();
             ASSERT_TRUE(saved);
             std::string why;
             payload::IndexCache other(directory, "sha1:0123", bytes.size(), 99);
             ASSERT_TRUE(other.write(saved->decodedSize, saved->tree, saved->stream, kBound, why)) << why;
             EXPECT_EQ(other.path(), path);
         }},
        {"another source size",
         [&](const std::string &) {
             const auto saved = payload::IndexCache(directory, "sha1:0123", bytes.size()).read();
             ASSERT_TRUE(saved);
             std::string why;
             ASSERT_TRUE(payload::IndexCache(directory, "sha1:0123", bytes.size() + 1)
                             .write(saved->decodedSize, saved->tree, saved->stream, kBound, why))
                 << why;
         }},
        {"a tree that does not hold",
         [&](const std::string &) {
             const auto saved = payload::IndexCache(directory, "sha1:0123", bytes.size()).read();
             ASSERT_TRUE(saved);
             std::vector<uint8_t> tree(saved->tree.begin(), saved->tree.end());
             tree[20] ^= 1;  // the root's offset: a directory with data
             std::string why;
             ASSERT_TRUE(payload::IndexCache(directory, "sha1:0123", bytes.size())
                             .write(saved->decodedSize, tree, saved->stream, kBound, why))
                 << why;
         }},
        {"a decoded size other than the stream's",
         [&](const std::string &) {
             const auto saved = payload::IndexCache(directory, "sha1:0123", bytes.size()).read();
             ASSERT_TRUE(saved);
             std::string why;
             ASSERT_TRUE(payload::IndexCache(directory, "sha1:0123", bytes.size())
                             .write(saved->decodedSize + 1, saved->tree, saved->stream, kBound, why))
                 << why;
         }},
        {"a directory in its place",
         [](const std::string &path) {
             fs::remove(path);
             fs::create_directory(path);
         }},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.spoilt);
        fs::remove_all(directory);
        EXPECT_FALSE(openAndCheck(source, options()));
        ASSERT_TRUE(openAndCheck(source, options()));
        row.spoil(cachePath());
        if (fs::is_directory(cachePath())) {
            EXPECT_FALSE(openAndCheck(source, options()));  // and cannot be rewritten
            continue;
        }
        EXPECT_FALSE(openAndCheck(source, options()));
        EXPECT_TRUE(openAndCheck(source, options()));
    }
}

TEST_F(PayloadCacheTest, AnUnwritableCacheLeavesThePayloadReadable) {
    const MemorySource source(cpio());
    auto unwritable = options();
    unwritable.cacheDirectory = (dir_.path() / "file-not-directory/pelto").string();
    std::string notice;
    unwritable.cacheNotice = &notice;
    std::ofstream(dir_.path() / "file-not-directory") << "x";
    EXPECT_FALSE(openAndCheck(source, unwritable));
    EXPECT_FALSE(openAndCheck(source, unwritable));
    EXPECT_NE(notice.find(unwritable.cacheDirectory + " cannot be made"), std::string::npos) << notice;
}

std::set<std::string> namesIn(const fs::path &directory) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// A directory or file another user could have made or changed is neither read nor written:
// the archive's own tree shows, and the notice names it and says why. The planted index
// names "zmpty" where the archive has "empty"; the first row, the user's own directory,
// shows that it would be served.
TEST_F(PayloadCacheTest, ACacheNotTheUsersAloneIsNotUsed) {
    const MemorySource source(cpio());
    const fs::path directory = options().cacheDirectory, elsewhere = dir_.path() / "elsewhere";
    const std::string name = fs::path(cachePath()).filename().string();
    ASSERT_FALSE(openAndCheck(source, options()));
    std::string planted;
    {
        const auto saved = payload::IndexCache(directory, "sha1:0123", source.size()).read();
        ASSERT_TRUE(saved);
        std::vector<uint8_t> tree(saved->tree.begin(), saved->tree.end());
        const size_t at = std::string_view(reinterpret_cast<const char *>(tree.data()), tree.size()).find("empty");
        ASSERT_NE(at, std::string_view::npos);
        tree[at] = 'z';
        std::string why;
        ASSERT_TRUE(payload::IndexCache(directory, "sha1:0123", source.size())
                        .write(saved->decodedSize, tree, saved->stream, kBound, why))
            << why;
        planted = testing_xar::readFile(cachePath());
    }
    // The planted file in a directory of the user's own (0700, the file 0600).
    const auto plant = [&](const fs::path &in) {
        fs::create_directories(in);
        fs::permissions(in, fs::perms::owner_all);
        std::ofstream(in / name, std::ios::binary) << planted;
        fs::permissions(in / name, fs::perms::owner_read | fs::perms::owner_write);
    };
    const auto own = [](const fs::path &path) { ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path; };
    const fs::path file = directory / name;
    const struct {
        const char *cache;
        bool asRoot;  // chown needs it
        std::function<void()> make;
        std::string says;  // "" for none: the index is served
        fs::path plantedAt;
    } cases[] = {
        {"the user's own", false, [&] { plant(directory); }, "", file},
        {"the user's own in a cache home that is a symbolic link", false,
         [&] {
             plant(elsewhere / "pelto");
             fs::create_directory_symlink(elsewhere, directory.parent_path());
         },
         "", elsewhere / "pelto" / name},
        {"a symbolic link to a directory", false,
         [&] {
             plant(elsewhere);
             fs::create_directories(directory.parent_path());
             fs::create_directory_symlink(elsewhere, directory);
         },
         directory.string() + " is a symbolic link", elsewhere / name},
        {"a directory others may write", false,
         [&] {
             plant(directory);
             fs::permissions(directory, fs::perms::all);
         },
         directory.string() + " may be written by others than its owner (mode 0777)", file},
        {"a directory its group may write", false,
         [&] {
             plant(directory);
             fs::permissions(directory, fs::perms::owner_all | fs::perms::group_all);
         },
         directory.string() + " may be written by others than its owner (mode 0770)", file},
        {"a directory of another user", true,
         [&] {
             plant(directory);
             own(directory);
         },
         directory.string() + " belongs to user 65534", file},
        {"a file of another user", true,
         [&] {
             plant(directory);
             own(file);
         },
         file.string() + " belongs to user 65534", file},
        {"a file others may write", false,
         [&] {
             plant(directory);
             fs::permissions(file, fs::perms::all);
         },
         file.string() + " may be written by others than its owner (mode 0777)", file},
        {"a symbolic link to a file", false,
         [&] {
             plant(elsewhere);
             plant(directory);
             fs::remove(file);
             fs::create_symlink(elsewhere / name, file);
         },
         file.string() + " is a symbolic link", elsewhere / name},
        {"a fifo in the file's place", false,
         [&] {
             plant(directory);
             fs::remove(file);
             ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
         },
         file.string() + " is not a regular file", {}},
        {"a file in the directory's place", false,
         [&] {
             fs::create_directories(directory.parent_path());
             std::ofstream(directory) << planted;
         },
         directory.string() + " is not a directory", directory},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.cache);
        if (row.asRoot && geteuid() != 0) {
            std::fprintf(stderr, "skipped (not root): %s\n", row.cache);
            continue;
        }
        fs::remove_all(dir_.path() / "cache");
        fs::remove_all(elsewhere);
        row.make();
        auto cached = options();
        std::string notice;
        cached.cacheNotice = &notice;
        std::string why;
        const auto opened = open(source, cached, why);
        ASSERT_TRUE(opened) << why;
        const bool served = row.says.empty();
        EXPECT_EQ(opened->fromCache(), served);
        EXPECT_EQ(opened->lookup("zmpty").has_value(), served);
        EXPECT_EQ(opened->lookup("empty").has_value(), !served);
        EXPECT_EQ(readAll(*opened, *opened->lookup("a.txt")), "hello\n");
        if (served) {
            EXPECT_EQ(notice, "");
        } else {
            EXPECT_NE(notice.find(row.says), std::string::npos) << notice;
            EXPECT_TRUE(notice.starts_with("payloads are indexed without a cache, as ") ||
                        notice.starts_with("a payload is indexed without its cache file, as "))
                << notice;
        }
        if (!row.plantedAt.empty()) {
            EXPECT_EQ(testing_xar::readFile(row.plantedAt), planted);  // nothing written
        }
    }
}

// A write cut short leaves no file behind, the file having no name until whole, and the
// index written before it stays as it was.
TEST_F(PayloadCacheTest, AWriteKilledHalfwayLeavesNothing) {
    const MemorySource source(cpio());
    ASSERT_FALSE(openAndCheck(source, options()));
    const std::string before = testing_xar::readFile(cachePath());
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            payload::IndexCache cache(options().cacheDirectory, "sha1:0123", source.size());
            const std::vector<uint8_t> piece(1 << 20, 'x');
            payload::IndexParts parts;
            parts.treeSize = 64 << 20;
            parts.writeTree = [&](const std::function<bool(std::span<const uint8_t>)> &sink) {
                for (int i = 0; i < 8; ++i) sink(piece);
                kill(getpid(), signal);
                return false;
            };
            std::string why;
            cache.write(parts, kBound, why);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(namesIn(options().cacheDirectory), std::set<std::string>{fs::path(cachePath()).filename()});
        EXPECT_EQ(testing_xar::readFile(cachePath()), before);
    }
    EXPECT_TRUE(openAndCheck(source, options()));
}

// Older versions wrote "<name>.index.XXXXXX" and renamed it: what a write killed meanwhile
// left goes at the next open; other names stay.
TEST_F(PayloadCacheTest, WhatOlderWritesLeftIsRemovedAtTheNextOpen) {
    const MemorySource source(cpio());
    ASSERT_FALSE(openAndCheck(source, options()));
    const fs::path directory = options().cacheDirectory;
    const std::string name = fs::path(cachePath()).filename().string();
    const std::string other = fs::path(cachePath("another key")).filename().string();
    for (const std::string &left : {name + ".aB3xYz", name + ".000000", other + ".Q1w2E3"})
        std::ofstream(directory / left) << std::string(4096, 'x');
    for (const std::string &kept : {std::string("notes.txt"), name + ".tmp", name + ".aB3xYz7"})
        std::ofstream(directory / kept) << "kept";
    EXPECT_TRUE(openAndCheck(source, options()));
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{name, "notes.txt", name + ".tmp", name + ".aB3xYz7"}));
}

void setTimes(const std::string &path, time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Past the bound the least recently used files go first, a read counting as a use, never
// the file just written; an index larger than the bound alone is not written.
TEST_F(PayloadCacheTest, TheCacheIsPrunedLeastRecentlyUsedFirst) {
    const MemorySource source(cpio());
    const auto bounded = [&](const std::string &key, uint64_t bound) {
        auto bounded = options(key);
        bounded.cacheBound = bound;
        return bounded;
    };
    ASSERT_FALSE(openAndCheck(source, bounded("k0", kBound)));
    const uint64_t size = fs::file_size(cachePath("k0"));
    const uint64_t bound = 3 * size + size / 2;
    ASSERT_FALSE(openAndCheck(source, bounded("k1", bound)));
    ASSERT_FALSE(openAndCheck(source, bounded("k2", bound)));
    const time_t now = std::time(nullptr);
    for (int i = 0; i < 3; ++i) setTimes(cachePath("k" + std::to_string(i)), now - 300 + 100 * i);
    EXPECT_TRUE(openAndCheck(source, bounded("k0", bound)));   // the oldest, read: now the newest
    EXPECT_FALSE(openAndCheck(source, bounded("k3", bound)));  // written: k1 goes
    const auto present = [&] {
        std::string keys;
        for (const char *key : {"k0", "k1", "k2", "k3", "k4"})
            if (fs::exists(cachePath(key))) keys += key;
        return keys;
    };
    EXPECT_EQ(present(), "k0k2k3");
    uint64_t total = 0;
    for (const auto &entry : fs::directory_iterator(options().cacheDirectory)) total += entry.file_size();
    EXPECT_LE(total, bound);

    EXPECT_FALSE(openAndCheck(source, bounded("k4", size - 1)));
    EXPECT_EQ(present(), "k0k2k3");
}

// A payload that decodes to less than the threshold costs milliseconds to index: it gets no
// file (a package of 20,000 tiny payloads would write 20,000), one at the threshold does.
TEST_F(PayloadCacheTest, APayloadTooSmallToBeWorthAFileGetsNone) {
    const MemorySource source(cpio());
    auto small = options();
    small.cacheSmallest = Payload::Options{}.cacheSmallest;
    ASSERT_LT(source.size(), small.cacheSmallest);
    EXPECT_FALSE(openAndCheck(source, small));
    EXPECT_FALSE(openAndCheck(source, small));
    EXPECT_FALSE(fs::exists(cachePath()));
    small.cacheSmallest = source.size();  // raw: it decodes to itself
    EXPECT_FALSE(openAndCheck(source, small));
    EXPECT_TRUE(openAndCheck(source, small));
}

}  // namespace

// A payload whose bytes change while it is indexed: the pass's checksum must be of the bytes
// it decoded, and what the caller says of the archive's file at the pass's end must hold.
namespace {

// Bytes that change during a pass: from a given read on, or for the first read of each byte
// only (a second look sees them as they were, as a pass reading the source again for its
// checksum would); the hook runs at a given read.
class ChangingSource final : public xar::ByteSource {
public:
    enum class Change { None, FromRead, FirstLook };
    ChangingSource(std::string bytes, std::string other, Change change, size_t atRead = 0,
                   std::function<void()> hook = {})
        : bytes_(std::move(bytes)), other_(std::move(other)), change_(change), atRead_(atRead),
          hook_(std::move(hook)), seen_(bytes_.size()) {}
    bool readAt(uint64_t offset, std::span<uint8_t> out) const override {
        std::lock_guard lock(mutex_);
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
        if (++reads_ == atRead_ && hook_) hook_();
        for (size_t i = 0; i < out.size(); ++i) {
            const size_t at = static_cast<size_t>(offset) + i;
            const bool changed = change_ == Change::FromRead ? reads_ >= atRead_
                                                             : change_ == Change::FirstLook && !seen_[at];
            seen_[at] = true;
            out[i] = static_cast<uint8_t>(changed ? other_[at] : bytes_[at]);
        }
        return true;
    }
    uint64_t size() const { return bytes_.size(); }
    size_t reads() const { return reads_; }

private:
    const std::string bytes_, other_;
    const Change change_;
    const size_t atRead_;
    const std::function<void()> hook_;
    mutable std::mutex mutex_;
    mutable size_t reads_ = 0;
    mutable std::vector<bool> seen_;
};

std::string sha1Hex(const std::string &bytes) {
    std::optional<xar::Digest> digest = xar::Digest::byName("sha1");
    digest->update({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
    std::string hex;
    for (uint8_t b : digest->finish()) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// bytes gzip'd, those past 24 KiB in a deflate block of their own.
std::string gzipOf(const std::string &bytes) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const size_t split = std::min<size_t>(bytes.size(), 24 * 1024);
    for (const auto &[from, to, flush] : {std::tuple{size_t{0}, split, Z_FULL_FLUSH}, {split, bytes.size(), Z_FINISH}}) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data() + from));
        z.avail_in = static_cast<uInt>(to - from);
        EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Where a pbzx stream's last chunk's xz data starts, past its headers (the xz stream's and
// its block's, which a pass reads before it decodes).
size_t lastXzData(const std::string &pbzx) {
    auto bigEndian = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(pbzx[at + i]);
        return v;
    };
    size_t at = 12, last = at;
    while (at < pbzx.size()) {
        last = at;
        at += 16 + bigEndian(at + 8);
    }
    return last + 16 + 12 + (static_cast<uint8_t>(pbzx[last + 16 + 12]) + 1u) * 4;
}

constexpr const char *kGoodPasswd = "root:x:0:0:root:/root:/bin/sh\n";

// A cpio archive whose tail (past 24 KiB of a file) is a folder with a passwd file: the good
// one, or another folder of the same name length with another passwd of the same length
// (variant tells its last bytes, so that some variant encodes to as many bytes as the good).
constexpr int kGoodVariant = 73'052'819;
std::string passwdArchive(bool evil, int variant = kGoodVariant) {
    std::string filler;
    for (int i = 0; filler.size() < 24 * 1024; ++i) filler += "usr/lib/file-" + std::to_string(i * 7919 % 10007) + "\n";
    filler.resize(24 * 1024);
    char tail[16];
    std::snprintf(tail, sizeof tail, "# %08d\n", variant);
    const std::string folder = evil ? "./evil" : "./good";
    return testing_payload::cpioArchive({{.name = "./filler", .data = filler},
                                         {.name = folder, .mode = 040755},
                                         {.name = folder + "/passwd",
                                          .data = std::string(evil ? "root::0:0:evil!:/root:/bin/sh\n" : kGoodPasswd) +
                                                  tail}});
}

TEST_F(PayloadCacheTest, APayloadChangedWhileItIsIndexedIsRefusedAndNotCached) {
    // The other archive's bytes must be the good one's up to where the pass decodes them
    // (headers, dictionaries), so that what it makes of a mix of the two decodes.
    const struct {
        const char *wrapping;
        std::function<std::string(const std::string &)> encode;
        std::function<size_t(const std::string &)> headers;
    } wrappings[] = {
        {"raw", [](const std::string &cpio) { return cpio; }, [](const std::string &) { return 0; }},
        {"gzip", gzipOf, [](const std::string &) { return 10; }},  // the block before the tail is the same
        {"pbzx", [](const std::string &cpio) { return testing_payload::writePbzx(cpio, 4096); }, lastXzData},
        {"pbzx, stored chunks",
         [](const std::string &cpio) { return testing_payload::writePbzx(cpio, 4096, [](size_t) { return true; }); },
         [](const std::string &) { return 0; }},
    };
    using Change = ChangingSource::Change;
    enum class Archive { Same, Touched, ModeChanged };
    const struct {
        const char *change;
        Change bytes;
        Archive archive;
        std::string why;  // empty: served and cached
    } changes[] = {
        {"no change", Change::None, Archive::Same, ""},
        {"bytes changed from halfway through the reads on", Change::FromRead, Archive::Same, "sha1 checksum"},
        {"bytes changed for their first read only", Change::FirstLook, Archive::Same, "sha1 checksum"},
        {"the archive's file touched at the last read", Change::None, Archive::Touched,
         "the archive changed while its payload was read"},
        {"the archive's file's mode changed at the last read", Change::None, Archive::ModeChanged,
         "the archive changed while its payload was read"},
    };
    const std::string archivePath = dir_.write("archive.pkg", "the archive's file");
    const std::string directory = options().cacheDirectory;
    for (const auto &wrapping : wrappings) {
        const std::string good = wrapping.encode(passwdArchive(false));
        const size_t headers = wrapping.headers(good);
        auto fits = [&](const std::string &evil) {
            return evil.size() == good.size() && evil.compare(0, headers, good, 0, headers) == 0;
        };
        std::string evil;
        for (int variant = 0; variant < 10'000 && !fits(evil); ++variant)
            evil = wrapping.encode(passwdArchive(true, variant));
        ASSERT_TRUE(fits(evil)) << wrapping.wrapping;
        // How many reads an open makes of it: the changes come halfway through and at the last.
        const size_t reads = [&] {
            ChangingSource counted(good, good, Change::None);
            std::string why;
            EXPECT_TRUE(Payload::open(counted, counted.size(), {}, why)) << why;
            return counted.reads();
        }();
        for (const auto &change : changes) {
            SCOPED_TRACE(std::string(wrapping.wrapping) + ", " + change.change);
            fs::remove_all(directory);
            const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // Dated back, so that a change within the clock's tick still gives other times.
            if (change.archive != Archive::Same) testing_xar::ageFileTimes(archivePath);
            struct stat start {};
            ASSERT_EQ(fstat(fd, &start), 0);
            std::function<void()> hook;
            if (change.archive == Archive::Touched)
                hook = [&] { testing_xar::run("touch " + testing_xar::shellQuote(archivePath)); };
            if (change.archive == Archive::ModeChanged)
                hook = [&] { chmod(archivePath.c_str(), (start.st_mode & 07777) ^ 0040); };
            const ChangingSource source(good, evil, change.bytes,
                                        change.bytes == Change::FromRead ? reads / 2 + 1 : reads, hook);
            Payload::Options opening = options();
            opening.check = Payload::WholeCheck{"sha1", sha1Hex(good)};
            opening.unchanged = [&] {
                struct stat now {};
                auto same = [](const timespec &a, const timespec &b) {
                    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
                };
                return fstat(fd, &now) == 0 && now.st_dev == start.st_dev && now.st_ino == start.st_ino &&
                       now.st_size == start.st_size && same(now.st_mtim, start.st_mtim) &&
                       same(now.st_ctim, start.st_ctim);
            };
            std::string why;
            const std::unique_ptr<Payload> opened = Payload::open(source, source.size(), opening, why);
            close(fd);
            if (!change.why.empty()) {
                EXPECT_FALSE(opened);
                // A pbzx stream's checksum is read beside the workers' reads: whichever saw the
                // change first, the checksum or the chunk's digest says so.
                const bool changedChunk = change.bytes != Change::None &&
                                          why.find("changed while the payload was read") != std::string::npos;
                EXPECT_TRUE(why.find(change.why) != std::string::npos || changedChunk) << why;
                EXPECT_TRUE(!fs::exists(directory) || fs::is_empty(directory));
                continue;
            }
            ASSERT_TRUE(opened) << why;
            EXPECT_FALSE(opened->fromCache());
            EXPECT_FALSE(opened->lookup("evil"));
            EXPECT_EQ(readAll(*opened, *opened->lookup("good/passwd")), kGoodPasswd + std::string("# 73052819\n"));
            const MemorySource again(good);
            opening.unchanged = {};
            const std::unique_ptr<Payload> cached = Payload::open(again, again.size(), opening, why);
            ASSERT_TRUE(cached) << why;
            EXPECT_TRUE(cached->fromCache());
        }
    }
}

}  // namespace
