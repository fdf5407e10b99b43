// The archive's file after it was opened: a heap cut short underneath, and what counts as
// a change of the file (its TOC, and so the index, describe the file as it was then).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/open_archive.h"
#include "support/archive_handle.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

std::string varied(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 5);
    return bytes;
}

// A read that reaches past the new end fails, whole or in part: it never reads fewer bytes
// as if the file ended there. What is still there reads as before.
TEST(ArchiveFile, AHeapReadPastAFileCutShortFailsInsteadOfReadingLess) {
    TempDir dir;
    XarWriter writer;
    const std::string content = varied(256 * 1024);
    const std::string path = dir.write("a.xar", writer.build(fileXml("f", "file", writer.data(content))));
    std::string why;
    const std::unique_ptr<xar_archive> archive = xar::openArchive(path.c_str(), why);
    ASSERT_TRUE(archive) << why;
    const uint64_t heap = archive->fileSize - archive->heapStart, cut = heap / 2;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(archive->heapStart + cut)), 0);
    struct Row {
        const char *what;
        uint64_t offset;
        size_t length;
        bool reads;
    };
    const Row rows[] = {
        {"before the cut", 0, 4096, true},
        {"up to the cut", cut - 4096, 4096, true},
        {"across the cut", cut - 100, 4096, false},
        {"one byte past the cut", cut - 4095, 4096, false},
        {"wholly past the cut", heap - 4096, 4096, false},
    };
    for (const Row &row : rows) {
        std::vector<uint8_t> bytes(row.length);
        EXPECT_EQ(archive->readHeap(row.offset, bytes), row.reads) << row.what;
    }
    // And through the library's calls: the entry no longer extracts, and hands out nothing.
    xar_iter_t iterator = xar_iter_new();
    xar_file_t entry = xar_file_first(archive.get(), iterator);
    xar_iter_free(iterator);
    ASSERT_NE(entry, nullptr);
    char *block = nullptr;
    EXPECT_NE(xar_extract_tobuffer(archive.get(), entry, &block), 0);
    EXPECT_EQ(block, nullptr);
}

// Whatever touches the file's bytes counts, and so does whatever moves its change time (a
// rename, a mode), the one time a writer cannot set back; reading it does not.
TEST(ArchiveFile, KnowsWhetherItsFileChangedSinceItWasOpened) {
    auto writeByte = [](const std::string &path) {
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const auto at = static_cast<off_t>(std::filesystem::file_size(path) - 10);
        char byte = 0;
        EXPECT_EQ(pread(fd, &byte, 1, at), 1);
        byte = static_cast<char>(byte ^ 1);
        EXPECT_EQ(pwrite(fd, &byte, 1, at), 1);
        close(fd);
    };
    struct Row {
        const char *what;
        std::function<void(const std::string &)> change;
        bool changed;
    };
    const Row rows[] = {
        {"left alone", [](const std::string &) {}, false},
        {"read whole", [](const std::string &path) { EXPECT_FALSE(readFile(path).empty()); }, false},
        {"a byte written in place", writeByte, true},
        {"a byte written, its times put back",
         [&](const std::string &path) {
             struct stat before {};
             ASSERT_EQ(stat(path.c_str(), &before), 0);
             writeByte(path);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         true},
        {"cut short", [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 1000), 0); }, true},
        {"grown", [](const std::string &path) { std::ofstream(path, std::ios::app) << "more"; }, true},
        {"renamed", [](const std::string &path) { ASSERT_EQ(std::rename(path.c_str(), (path + "2").c_str()), 0); },
         true},
        {"another file renamed over it",
         [](const std::string &path) {
             std::ofstream(path + ".new") << "another";
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         true},
        {"its mode changed", [](const std::string &path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        XarWriter writer;
        const std::string path = dir.write("a.xar", writer.build(fileXml("f", "file", writer.data(varied(5000)))));
        ageFileTimes(path);
        OpenArchive archive(path);
        ASSERT_TRUE(archive);
        EXPECT_EQ(xar_archive_changed(archive.get()), 0);
        row.change(path);
        EXPECT_EQ(xar_archive_changed(archive.get()), row.changed ? 1 : 0);
    }
    EXPECT_EQ(xar_archive_changed(nullptr), 1);
}

}  // namespace
