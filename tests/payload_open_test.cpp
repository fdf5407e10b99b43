// Payload::open over a payload's bytes: what it reads and refuses, reads of a node's bytes,
// and the on-disk index: written, read back, and ignored (then rewritten) when it is damaged,
// another key's, or of another format version or source size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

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
             ASSERT_TRUE(payload::IndexCache(directory, "sha1:0123", bytes.size(), 99).write(*saved, why)) << why;
             EXPECT_EQ(payload::IndexCache(directory, "sha1:0123", bytes.size(), 99).path(), path);
         }},
        {"another source size",
         [&](const std::string &) {
             const auto saved = payload::IndexCache(directory, "sha1:0123", bytes.size()).read();
             ASSERT_TRUE(saved);
             std::string why;
             ASSERT_TRUE(payload::IndexCache(directory, "sha1:0123", bytes.size() + 1).write(*saved, why)) << why;
         }},
        {"a tree that does not hold",
         [&](const std::string &) {
             auto saved = payload::IndexCache(directory, "sha1:0123", bytes.size()).read();
             ASSERT_TRUE(saved);
             saved->tree[20] ^= 1;  // the root's offset: a directory with data
             std::string why;
             ASSERT_TRUE(payload::IndexCache(directory, "sha1:0123", bytes.size()).write(*saved, why)) << why;
         }},
        {"a decoded size other than the stream's",
         [&](const std::string &) {
             auto saved = payload::IndexCache(directory, "sha1:0123", bytes.size()).read();
             ASSERT_TRUE(saved);
             saved->decodedSize += 1;
             std::string why;
             ASSERT_TRUE(payload::IndexCache(directory, "sha1:0123", bytes.size()).write(*saved, why)) << why;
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
    std::ofstream(dir_.path() / "file-not-directory") << "x";
    EXPECT_FALSE(openAndCheck(source, unwritable));
    EXPECT_FALSE(openAndCheck(source, unwritable));
}

}  // namespace
