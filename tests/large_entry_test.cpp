// Large entries through a real volume: read as they are asked for, at any offset, by many
// readers at once, with their checksums still a promise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// The error a read of cached pages gets once a failure of their file has dropped them: the
// drop comes soon after the failing read, on a thread of pelto's, so it is waited for a
// while. 0 when the read still succeeds then.
int errorOncePagesDropped(int fd, off_t offset) {
    std::string got;
    int error = 0;
    for (int attempt = 0; attempt < 1000 && error == 0; ++attempt) {
        error = readAt(fd, got, 4096, offset);
        if (error == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return error;
}

// How many lines of the log hold the text.
size_t linesWith(const std::string &log, const std::string &text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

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
            // What it read before the last byte is cached; it must not serve the open again.
            EXPECT_EQ(errorOncePagesDropped(fd, 0), EIO) << "the same open, after the failure";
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
    for (const char *name : {"/stored", "/gzip"})
        EXPECT_EQ(linesWith(log, std::string(name) + " is corrupt"), 1u) << name << " in:\n" << log;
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

// The same with the archive changed under the readers: every long read fails once it is
// decoded, and drops the entry's pages, a drop that waits for the other readers' long reads
// in flight. The unmount still ends, drop in progress or not.
TEST_F(LargeEntryTest, AnUnmountEndsWhileAChangedArchivesPagesAreDropped) {
    const std::string contents = largeContents(16 << 20, 6);
    const std::string archive = bsdtarArchive("changed.xar", "bzip2", {{"slow", contents}});
    ageFileTimes(archive);
    const std::string volume = mount(archive);
    ASSERT_EQ(chmod(archive.c_str(), 0600), 0);
    std::atomic<bool> done = false;
    std::atomic<int> failed = 0;
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&, i] {
            const int fd = open((volume + "/slow").c_str(), O_RDONLY);
            if (fd < 0)
                return (void)++failed;
            std::string got;
            for (int n = 0; n < 50 && !done; ++n) {
                dropCache(fd);
                if (readAt(fd, got, 65536, static_cast<off_t>(contents.size() - 65536 * (i + 1))) == EIO)
                    ++failed;
            }
            close(fd);
        });
    }
    while (failed == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    controllers_.back()->unmount();
    EXPECT_TRUE(watch_.waitForUnmount());
    done = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_FALSE(mountAt(volume));
}

}  // namespace

namespace {

// A change made to the archive's file while its volume is up.
struct ArchiveChange {
    const char *name;
    void (*apply)(const std::string &archive, uint64_t storedAt);
    bool matters;
};

void PrintTo(const ArchiveChange &change, std::ostream *out) { *out << change.name; }

void overwriteByte(const std::string &archive, uint64_t at) {
    const int fd = open(archive.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
    byte = static_cast<char>(byte ^ 0x20);
    EXPECT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
    close(fd);
}

const ArchiveChange kArchiveChanges[] = {
    {"CutInHalf",
     [](const std::string &archive, uint64_t) {
         ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(fs::file_size(archive) / 2)), 0);
     },
     true},
    {"AByteOfAStoredEntryOverwritten", overwriteByte, true},
    {"AByteOverwrittenAndItsTimesPutBack",
     [](const std::string &archive, uint64_t at) {
         struct stat before {};
         ASSERT_EQ(stat(archive.c_str(), &before), 0);
         overwriteByte(archive, at);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
     },
     true},
    // The volume's file keeps its bytes, but it is no longer the archive at its path.
    {"ReplacedByARename",
     [](const std::string &archive, uint64_t at) {
         fs::copy_file(archive, archive + ".new");
         overwriteByte(archive + ".new", at);
         ASSERT_EQ(rename((archive + ".new").c_str(), archive.c_str()), 0);
     },
     true},
    {"ReadWholeByAnotherReader", [](const std::string &archive, uint64_t) { EXPECT_FALSE(readFile(archive).empty()); },
     false},
};

class ArchiveChanges : public LargeEntryTest, public ::testing::WithParamInterface<ArchiveChange> {};

// Every file read whole first, so that its pages are cached and a large entry's checksums
// have held; then the change. A read that reaches the volume afterwards (the end of each
// file, dropped from the cache) answers EIO, never fewer or other bytes; then so does every
// read of that file's cached pages, by an open from before or a new one. Names and
// attributes stay as indexed, and the change is logged once.
TEST_P(ArchiveChanges, NeverServeOtherBytes) {
    const ArchiveChange &change = GetParam();
    const std::string stored = largeContents(Pelto::kStreamingSize + 300000, 8);
    const std::string packed = largeContents(Pelto::kStreamingSize + 200000, 9), small = "a small file\n";
    XarWriter writer;
    std::string note = writer.data("a note");  // shaped like <data>, with a name
    note.replace(0, 6, "<ea id=\"0\"><name>user.note</name>");
    note.replace(note.size() - 7, 7, "</ea>");
    const std::string archive = dir_.write(
        "changing.xar", writer.build(fileXml("stored", "file", writer.data(stored)) +
                                     fileXml("packed", "file", writer.data(packed, Encoding::Gzip)) +
                                     fileXml("small", "file", writer.data(small, Encoding::Gzip) + note)));
    const std::string bytes = readFile(archive);
    const uint64_t storedAt = bytes.find(stored.substr(Pelto::kStreamingSize, 4096));
    ASSERT_NE(storedAt, std::string::npos);
    ageFileTimes(archive);
    const std::string volume = mount(archive);

    struct File {
        const char *name;
        const std::string &contents;
        int early = -1;
    };
    File files[] = {{"stored", stored}, {"packed", packed}, {"small", small}};
    std::string got;
    for (File &file : files) {
        file.early = open((volume + "/" + file.name).c_str(), O_RDONLY);
        ASSERT_GE(file.early, 0) << file.name;
        ASSERT_EQ(readAt(file.early, got, file.contents.size() + 1, 0), 0) << file.name;
        ASSERT_TRUE(got == file.contents) << file.name;
    }
    char value[64];
    ASSERT_EQ(getxattr((volume + "/small").c_str(), "user.note", value, sizeof value), 6);

    testing::internal::CaptureStderr();
    change.apply(archive, storedAt);
    const int wanted = change.matters ? EIO : 0;
    for (File &file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = volume + "/" + file.name;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), file.contents.size());
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const size_t tail = std::min<size_t>(file.contents.size(), 65536);
        const auto tailAt = static_cast<off_t>(file.contents.size() - tail);
        posix_fadvise(fd, tailAt, static_cast<off_t>(tail), POSIX_FADV_DONTNEED);
        EXPECT_EQ(readAt(fd, got, tail, tailAt), wanted) << "a read that reaches the volume";
        if (change.matters) {
            EXPECT_EQ(errorOncePagesDropped(file.early, 0), EIO) << "an open from before";
            EXPECT_EQ(readAt(fd, got, 4096, 0), EIO) << "a new open";
        } else {
            EXPECT_TRUE(got == file.contents.substr(static_cast<size_t>(tailAt)));
            EXPECT_EQ(readAt(file.early, got, 4096, 0), 0);
        }
        close(fd);
        close(file.early);
    }
    const ssize_t attribute = getxattr((volume + "/small").c_str(), "user.note", value, sizeof value);
    EXPECT_EQ(attribute < 0 ? errno : 0, wanted) << "an extended attribute";
    EXPECT_EQ(fs::directory_entry(volume + "/stored").file_size(), stored.size());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesWith(log, archive + " has changed since it was opened"), change.matters ? 1u : 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Large, ArchiveChanges, ::testing::ValuesIn(kArchiveChanges),
                         [](const ::testing::TestParamInfo<ArchiveChange> &info) { return info.param.name; });

}  // namespace
