// Entries that restart only from their start (xz in one block, LZMA) or at their blocks
// once a pass found them (bzip2): reads in any order are served from what the cursors kept
// in an unlinked temporary file, made only for reads out of order, gone with the entry's
// reader, never serving bytes after a mismatch, and where the file cannot be written the
// reads are right all the same.
#include <gtest/gtest.h>
#include <xar/entry_reader.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "access/open_archive.h"
#include "access/restart_points.h"
#include "access/spill_file.h"
#include "support/archive_handle.h"
#include "support/reader_fixtures.h"
#include "support/xar_writer.h"

using namespace testing_xar;
using xar::Bzip2Blocks;
using xar::EntryReader;
using xar::SpillFile;

namespace {

constexpr size_t kMiB = 1024 * 1024;
// Large enough that a restart from the start decodes more than the cursors' rule allows.
constexpr size_t kSize = 24 * kMiB + 4321;

const std::string &content() {
    static const std::string bytes = variedBytes(kSize, 31);
    return bytes;
}

std::shared_ptr<EntryReader> openEntry(const OpenArchive &archive) {
    std::string why;
    auto reader = EntryReader::open(archive.get(), archive.entry("big"), why);
    EXPECT_TRUE(reader) << why;
    return reader;
}

// Random reads from several threads, each checked; answers how many differed or failed.
int randomReadsWrong(EntryReader &reader, const std::string &expected, int threads, int each) {
    std::atomic<int> wrong = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t)
        readers.emplace_back([&, t] {
            std::mt19937_64 random(t + 1);
            for (int i = 0; i < each; ++i) {
                const uint64_t offset = random() % expected.size();
                const size_t length = 1 + random() % (i % 4 ? 64 * 1024 : 2 * kMiB);
                const auto got = readAt(reader, offset, length);
                if (!got || *got != expected.substr(offset, length)) ++wrong;
            }
        });
    for (std::thread &thread : readers) thread.join();
    return wrong;
}

struct Compression {
    const char *what;
    const char *bsdtarName;
    bool restartsAtBlocks;
};

class SpillOfEntriesReadOutOfOrder : public ::testing::TestWithParam<Compression> {};

TEST_P(SpillOfEntriesReadOutOfOrder, RandomReadsAreServedFromTheFileUntilTheReaderGoes) {
    TempDir dir, spillDir;
    const TemporaryDirectoryIs tmp(spillDir.path().string());
    const std::string path = bsdtarArchive(dir, GetParam().bsdtarName, {{"big", content()}});
    SpillFile::Counters &counters = SpillFile::counters();
    const uint64_t made = counters.made, open = counters.open;

    {
        // A sequential read makes none.
        OpenArchive archive(path);
        ASSERT_TRUE(archive);
        const auto reader = openEntry(archive);
        std::string whole;
        for (uint64_t at = 0; at < kSize; at += kMiB) whole += readAt(*reader, at, kMiB).value_or("");
        EXPECT_TRUE(whole == content());
        EXPECT_EQ(counters.made, made);
    }

    OpenArchive archive(path);
    ASSERT_TRUE(archive);
    auto reader = openEntry(archive);
    // Near the end first: behind it everything is then kept.
    EXPECT_EQ(readAt(*reader, kSize - 100, 100), content().substr(kSize - 100));
    EXPECT_EQ(counters.made, made + 1);
    EXPECT_EQ(counters.open, open + 1);
    EXPECT_EQ(descriptorsUnder(spillDir.path()), 1);
    EXPECT_TRUE(std::filesystem::is_empty(spillDir.path())) << "the file has a name";
    const uint64_t served = counters.reads;
    const uint64_t blockRestarts = Bzip2Blocks::counters().atBlock + Bzip2Blocks::counters().atStart;
    EXPECT_EQ(randomReadsWrong(*reader, content(), 8, 40), 0);
    EXPECT_GE(counters.reads, served + 8 * 40 / 2) << "most reads came from the file";
    if (GetParam().restartsAtBlocks) {
        EXPECT_EQ(Bzip2Blocks::counters().atBlock + Bzip2Blocks::counters().atStart, blockRestarts)
            << "no block decoded again once the file held it";
    }
    EXPECT_EQ(reader->failure(), EntryReader::Failure::None);
    EXPECT_EQ(counters.made, made + 1) << "one file for the entry";

    // Released, the reader is kept a while by the archive, and its file with it.
    reader.reset();
    EXPECT_EQ(counters.open, open + 1);
    archive.get()->readers.clear();
    EXPECT_EQ(counters.open, open);
    EXPECT_EQ(descriptorsUnder(spillDir.path()), 0);
}

INSTANTIATE_TEST_SUITE_P(OneBlockXzLzmaBzip2, SpillOfEntriesReadOutOfOrder,
                         ::testing::Values(Compression{"xz", "xz", false}, Compression{"lzma", "lzma", false},
                                           Compression{"bzip2", "bzip2", true}),
                         [](const auto &info) { return std::string(info.param.what); });

// x-xz in one block and bzip2, whose extracted checksum is wrong or whose last quarter is
// damaged (bzip2: a block's CRC fails there).
struct CorruptCase {
    const char *what;
    Encoding encoding;
    const char *checksum;
    bool damageMiddle;
};

TEST(SpillFile, AMismatchLeavesNothingServedFromTheFile) {
    for (const CorruptCase c : {CorruptCase{"xz, extracted checksum wrong", Encoding::Xz, "sha1", false},
                                CorruptCase{"xz, last quarter damaged", Encoding::Xz, "none", true},
                                CorruptCase{"bzip2, extracted checksum wrong", Encoding::Bzip2, "sha1", false},
                                CorruptCase{"bzip2, last quarter damaged", Encoding::Bzip2, "none", true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir, spillDir;
        const TemporaryDirectoryIs tmp(spillDir.path().string());
        XarWriter writer(c.checksum);
        std::string data = writer.data(content(), c.encoding);
        auto number = [&](const std::string &name) {
            const size_t at = data.find("<" + name + ">") + name.size() + 2;
            return std::stoull(data.substr(at, data.find("</" + name + ">") - at));
        };
        if (c.damageMiddle) {
            writer.damageHeap(number("offset") + number("length") / 4 * 3, 64);
        } else {
            const size_t text = data.find('>', data.find("<extracted-checksum")) + 1;
            data.replace(text, 40, std::string(40, '0'));
        }
        OpenArchive archive(dir, writer.build(fileXml("big", "file", data)));
        ASSERT_TRUE(archive);
        SpillFile::Counters &counters = SpillFile::counters();
        const uint64_t open = counters.open;
        const auto reader = openEntry(archive);
        // Out of order, before any damage: the file is made and serves.
        const uint64_t far = kSize / 2 - 2 * kMiB;
        EXPECT_EQ(readAt(*reader, far, 4096), content().substr(far, 4096));
        EXPECT_EQ(counters.open, open + 1);
        const uint64_t before = counters.reads;
        EXPECT_EQ(readAt(*reader, 4096, 4096), content().substr(4096, 4096));
        EXPECT_EQ(counters.reads, before + 1);
        // To the end, where the mismatch shows; then nothing more from the file.
        bool failed = false;
        for (uint64_t at = 0; at < kSize && !failed; at += kMiB) failed = !readAt(*reader, at, kMiB);
        EXPECT_TRUE(failed);
        EXPECT_EQ(reader->failure(), EntryReader::Failure::Corrupt);
        EXPECT_EQ(counters.open, open) << "the file went with the mismatch";
        EXPECT_EQ(descriptorsUnder(spillDir.path()), 0);
        const uint64_t served = counters.reads;
        EXPECT_EQ(readAt(*reader, 4096, 4096), std::nullopt);
        EXPECT_EQ(readAt(*reader, far, 4096), std::nullopt);
        EXPECT_EQ(counters.reads, served);
    }
}

// xz in blocks as `xz -T` writes them: a read restarts at its block, and what a cursor
// decoded from there is kept at its own offset, so a read of it again is a pread; a read
// across what was kept and what was not is right too.
TEST(SpillFile, XzInBlocksKeepsWhatEachRestartDecoded) {
    TempDir dir, spillDir;
    const TemporaryDirectoryIs tmp(spillDir.path().string());
    const std::string in = dir.write("in", content());
    ASSERT_EQ(run("xz -T2 --block-size=12MiB -c " + shellQuote(in) + " > " + shellQuote(in + ".xz")), 0);
    XarWriter writer("sha1");
    OpenArchive archive(dir, writer.build(fileXml(
                                 "big", "file", writer.encodedData(content(), readFile(in + ".xz"), "application/x-xz"))));
    ASSERT_TRUE(archive);
    SpillFile::Counters &counters = SpillFile::counters();
    const uint64_t made = counters.made, reads = counters.reads;
    const auto reader = openEntry(archive);
    auto expectAt = [&](uint64_t offset, size_t length) {
        EXPECT_EQ(readAt(*reader, offset, length), content().substr(offset, length)) << offset;
    };
    expectAt(11 * kMiB, 65536);  // 11 MiB into the first block: the file is made
    EXPECT_EQ(counters.made, made + 1);
    expectAt(5 * kMiB, 65536);
    EXPECT_EQ(counters.reads, reads + 1) << "kept by the first block's pass";
    expectAt(23 * kMiB, 65536);  // in the second block
    expectAt(13 * kMiB, 65536);
    EXPECT_EQ(counters.reads, reads + 2) << "kept by the second block's pass";
    expectAt(11 * kMiB, 2 * kMiB);  // across the first pass's end
    EXPECT_EQ(randomReadsWrong(*reader, content(), 4, 20), 0);
    const auto whole = readAt(*reader, 0, kSize);
    EXPECT_TRUE(whole && *whole == content());
    EXPECT_EQ(reader->failure(), EntryReader::Failure::None);
    EXPECT_EQ(counters.made, made + 1);
}

// Where the file cannot be made, or fills up, reads restart as before and stay right: one
// entry that restarts only from its start, one that restarts at its blocks.
constexpr const char *kSpilled[] = {"xz", "bzip2"};

void expectRightWithoutRoomFor(const std::string &compression, const std::string &tmpdir, bool expectFile,
                               const std::function<void()> &beforeReads = {}) {
    SCOPED_TRACE(compression);
    TempDir dir;
    const std::string path = bsdtarArchive(dir, compression, {{"big", content()}});
    const TemporaryDirectoryIs tmp(tmpdir);
    if (beforeReads) beforeReads();
    OpenArchive archive(path);
    ASSERT_TRUE(archive);
    const uint64_t made = SpillFile::counters().made;
    const auto reader = openEntry(archive);
    EXPECT_EQ(readAt(*reader, kSize - 100, 100), content().substr(kSize - 100));
    EXPECT_EQ(SpillFile::counters().made, made + (expectFile ? 1 : 0));
    EXPECT_EQ(randomReadsWrong(*reader, content(), 4, 6), 0);
    const auto whole = readAt(*reader, 0, kSize);
    EXPECT_TRUE(whole && *whole == content());
    EXPECT_EQ(reader->failure(), EntryReader::Failure::None);
}

TEST(SpillFile, AMissingTemporaryDirectoryOnlySlowsReads) {
    TempDir dir;
    for (const char *compression : kSpilled) expectRightWithoutRoomFor(compression, (dir.path() / "missing").string(), false);
}

// A write cut short, then refused (EFBIG past the process's file size limit).
TEST(SpillFile, AShortWriteOnlySlowsReads) {
    TempDir spillDir;
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct Restore {
        rlimit limit;
        void (*handler)(int);
        ~Restore() {
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, handler);
        }
    } restore{was, ::signal(SIGXFSZ, SIG_IGN)};
    rlimit small = was;
    small.rlim_cur = 300 * 1024 + 17;
    // Set once the archive is written, as the file is made; lifted before the next archive.
    for (const char *compression : kSpilled) {
        expectRightWithoutRoomFor(compression, spillDir.path().string(), true,
                                  [&] { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0); });
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    }
}

// Run again by the test below in a mount namespace of its own, with TMPDIR on a 1 MiB tmpfs.
TEST(SpillFile, AFullTemporaryDirectoryOnlySlowsReads) {
    if (const char *full = std::getenv("PELTO_TEST_FULL_TMPDIR")) {
        for (const char *compression : kSpilled) expectRightWithoutRoomFor(compression, full, true);
        return;
    }
    if (::geteuid() != 0 || std::system("unshare --mount --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and mount namespaces for a tmpfs of its own";
    TempDir mountPoint;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        "unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=1m spill-test \"$1\" && "
        "PELTO_TEST_FULL_TMPDIR=\"$1\" exec \"$2\" --gtest_filter=SpillFile.AFullTemporaryDirectoryOnlySlowsReads' "
        "sh " + mountPoint.path().string() + " " + self + " > " + (mountPoint.path() / "log").string() + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << "the run in a namespace failed; see its output:\n"
                         << readFile((mountPoint.path() / "log").string());
}

}  // namespace
