// Large entries through a real volume: read as they are asked for, at any offset, by many
// readers at once, with their checksums still a promise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PeltoController.h"
#include "pelto.h"
#include "support/fixtures.h"
#include "support/volume_watch.h"
#include "support/xar_writer.h"

namespace fs = std::filesystem;
using namespace testing_xar;

namespace {

// Compresses somewhat, never to nothing, and no two MiB alike.
std::string largeContents(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (i / 1024) % 3 ? "large entry, line by line\n"[i % 26] : static_cast<char>(random() % 64 + ' ');
    for (size_t i = 0; i + 8 <= size; i += 65536)
        std::memcpy(&bytes[i], &i, 8);
    return bytes;
}

// Reads the whole range with pread; the error number when a read fails.
int readAt(int fd, std::string &out, size_t size, off_t offset) {
    out.resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return 0;
}

// Forgets what the kernel cached of the file, so the next reads reach the volume again.
void dropCache(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

class LargeEntryTest : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_FUSE(); }
    void TearDown() override {
        for (auto &controller : controllers_)
            controller->unmount();
    }
    std::string mount(const std::string &archive) {
        controllers_.push_back(PeltoController::fromXARFile(archive));
        const int mounted = watch_.mounts;
        controllers_.back()->mount();
        EXPECT_TRUE(watch_.waitForMount(20, mounted + 1)) << watch_.error;
        return watch_.mountPath;
    }
    // A bsdtar archive of the files, in the compression named.
    std::string bsdtarArchive(const std::string &name, const std::string &compression,
                              const std::vector<std::pair<std::string, std::string>> &files) {
        const fs::path tree = dir_.path() / ("tree-" + name);
        fs::create_directories(tree);
        for (const auto &[file, bytes] : files)
            std::ofstream(tree / file, std::ios::binary) << bytes;
        const std::string archive = (dir_.path() / name).string();
        EXPECT_EQ(run("bsdtar --format=xar --options xar:compression=" + compression + " -cf " +
                      shellQuote(archive) + " -C " + shellQuote(tree.string()) + " ."),
                  0);
        fs::remove_all(tree);
        return archive;
    }

    TempDir dir_;
    VolumeWatch watch_;
    std::vector<std::unique_ptr<PeltoController>> controllers_;
};

class EveryCompression : public LargeEntryTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(EveryCompression, ReadsAtAnyOffsetInAnyOrderGiveTheArchivesBytes) {
    const std::string big = largeContents(Pelto::kStreamingSize * 2 + 12345, 1);
    const std::string volume =
        mount(bsdtarArchive(std::string("large ") + GetParam() + ".xar", GetParam(), {{"big", big}, {"small", "small\n"}}));
    const int fd = open((volume + "/big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), big.size());

    // First at random, on a fresh volume; then backwards; then the whole file in order.
    std::mt19937 random(7);
    std::string got;
    for (int i = 0; i < 60; ++i) {
        const size_t size = random() % (300 * 1024) + 1;
        const off_t offset = static_cast<off_t>(random() % (big.size() + 1000));
        ASSERT_EQ(readAt(fd, got, size, offset), 0);
        const std::string want = static_cast<size_t>(offset) < big.size() ? big.substr(offset, size) : "";
        ASSERT_TRUE(got == want) << "read of " << size << " at " << offset;
        if (i % 10 == 0)
            dropCache(fd);
    }
    dropCache(fd);
    for (off_t offset = static_cast<off_t>(big.size()) - 1; offset >= 0; offset -= 1048573) {
        ASSERT_EQ(readAt(fd, got, 4096, offset), 0);
        ASSERT_TRUE(got == big.substr(offset, 4096)) << "backward read at " << offset;
    }
    dropCache(fd);
    ASSERT_EQ(readAt(fd, got, big.size() + 1, 0), 0);
    EXPECT_TRUE(got == big);
    close(fd);
    EXPECT_EQ(readFile(volume + "/small"), "small\n");
}

INSTANTIATE_TEST_SUITE_P(Large, EveryCompression, ::testing::Values("none", "gzip", "bzip2", "lzma", "xz"));

TEST_F(LargeEntryTest, ACorruptLargeEntryFailsByItsLastByteForGoodAndIsLoggedOnce) {
    XarWriter writer;
    const std::string contents = largeContents(Pelto::kStreamingSize + 4096, 2);
    // Recorded checksums of other bytes: the stored one and a gzip one.
    const std::string stored = corruptData(writer, contents);
    std::string gzip = writer.data(contents, Encoding::Gzip);
    const size_t extracted = gzip.find("<extracted-checksum");
    ASSERT_NE(extracted, std::string::npos);
    const size_t hex = gzip.find('>', extracted) + 1;
    gzip.replace(hex, 40, std::string(40, '0'));
    const std::string volume = mount(dir_.write(
        "corrupt.xar", writer.build(fileXml("stored", "file", stored) + fileXml("gzip", "file", gzip) +
                                    fileXml("good", "file", writer.data(contents, Encoding::Gzip)))));

    testing::internal::CaptureStderr();
    for (const char *name : {"stored", "gzip"}) {
        SCOPED_TRACE(name);
        const std::string path = volume + "/" + name;
        // Found at the open at the earliest, by the read of the last byte at the latest.
        int fd = open(path.c_str(), O_RDONLY);
        std::string got;
        if (fd >= 0) {
            EXPECT_EQ(readAt(fd, got, contents.size() + 1, 0), EIO);
            close(fd);
        } else {
            EXPECT_EQ(errno, EIO);
        }
        for (int again = 0; again < 2; ++again) {
            fd = open(path.c_str(), O_RDONLY);
            const int error = fd < 0 ? errno : readAt(fd, got, 4096, 0);
            EXPECT_EQ(error, EIO) << "a later open";
            if (fd >= 0)
                close(fd);
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char *name : {"/stored", "/gzip"}) {
        size_t count = 0;
        for (size_t at = log.find(std::string(name) + " is corrupt"); at != std::string::npos;
             at = log.find(std::string(name) + " is corrupt", at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << name << " in:\n" << log;
    }
    EXPECT_TRUE(readFile(volume + "/good") == contents);
}

// Sixteen readers of a stored entry and sixteen of a compressed one, at random offsets,
// beside listings: every byte checked.
TEST_F(LargeEntryTest, ThirtyTwoReadersOfTwoEntriesAllGetTheRightBytes) {
    const std::string stored = largeContents(24 << 20, 3), packed = largeContents(24 << 20, 4);
    XarWriter writer;
    const std::string volume = mount(dir_.write(
        "two large.xar", writer.build(fileXml("stored", "file", writer.data(stored)) +
                                      fileXml("packed", "file", writer.data(packed, Encoding::Gzip)) +
                                      fileXml("tiny", "file", writer.data("tiny")))));
    std::atomic<int> wrong = 0, failed = 0;
    std::vector<std::thread> readers;
    for (int i = 0; i < 32; ++i) {
        readers.emplace_back([&, i] {
            const bool isStored = i % 2 == 0;
            const std::string &want = isStored ? stored : packed;
            const int fd = open((volume + (isStored ? "/stored" : "/packed")).c_str(), O_RDONLY);
            if (fd < 0)
                return (void)++failed;
            std::mt19937 random(static_cast<unsigned>(i));
            std::string got;
            for (int n = 0; n < 40; ++n) {
                const size_t size = random() % (256 * 1024) + 1;
                const off_t offset = static_cast<off_t>(random() % want.size());
                if (readAt(fd, got, size, offset) != 0)
                    ++failed;
                else if (got != want.substr(offset, size))
                    ++wrong;
                if (n % 8 == 0)
                    dropCache(fd);
            }
            close(fd);
        });
    }
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(readFile(volume + "/tiny"), "tiny");
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// Readers far into an entry that decodes from its start, unmounted under them: the unmount
// ends their reads and returns (a hang here fails the test by its time limit).
TEST_F(LargeEntryTest, AnUnmountEndsLongReadsInProgress) {
    const std::string contents = largeContents(16 << 20, 5);
    const std::string volume = mount(bsdtarArchive("slow.xar", "bzip2", {{"slow", contents}}));
    std::atomic<int> started = 0;
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&, i] {
            const int fd = open((volume + "/slow").c_str(), O_RDONLY);
            if (fd < 0)
                return;
            ++started;
            std::string got;
            for (int n = 0; n < 50; ++n) {
                dropCache(fd);
                if (readAt(fd, got, 65536, static_cast<off_t>(contents.size() - 65536 * (i + 1))) != 0)
                    break;
            }
            close(fd);
        });
    }
    while (started < 8)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    controllers_.back()->unmount();
    EXPECT_TRUE(watch_.waitForUnmount());
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_FALSE(mountAt(volume));
}

}  // namespace
