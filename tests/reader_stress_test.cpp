// Many threads reading entries at once, at random offsets, through shared readers: every
// byte right, every checksum passing. Run under ThreadSanitizer too (label reader-stress).
#include <gtest/gtest.h>
#include <xar/entry_reader.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_handle.h"
#include "support/reader_fixtures.h"
#include "support/xar_writer.h"

using namespace testing_xar;
using xar::EntryReader;

namespace {

constexpr size_t kMiB = 1024 * 1024;

struct Target {
    const char *name;
    Encoding encoding;
    size_t size;
    int threads;
};

}  // namespace

TEST(ReaderStress, ThreadsAtRandomOffsetsOfSeveralEntriesGetTheRightBytes) {
    const Target targets[] = {
        {"gzip", Encoding::Gzip, 12 * kMiB + 11, 16},
        {"stored", Encoding::Raw, 12 * kMiB + 13, 16},
        {"xz", Encoding::Xz, 6 * kMiB + 17, 4},
        {"bzip2", Encoding::Bzip2, 8 * kMiB + 19, 8},  // blocks of 900 kB, decoded ahead too
    };
    TempDir dir;
    XarWriter writer;
    std::vector<std::string> contents;
    std::string toc;
    for (const Target &t : targets) {
        contents.push_back(variedBytes(t.size, static_cast<unsigned>(contents.size() + 10)));
        toc += fileXml(t.name, "file", writer.data(contents.back(), t.encoding));
    }
    OpenArchive archive(dir, writer.build(toc));
    ASSERT_TRUE(archive);

    std::atomic<int> wrong = 0, failed = 0;
    std::vector<std::thread> threads;
    for (size_t k = 0; k < std::size(targets); ++k) {
        for (int i = 0; i < targets[k].threads; ++i) {
            threads.emplace_back([&, k, i] {
                const std::string &content = contents[k];
                std::mt19937_64 random(k * 100 + static_cast<unsigned>(i));
                std::string why;
                // Some threads keep their open; others open anew for every read, as a
                // program that opens, reads a little and closes does.
                std::shared_ptr<EntryReader> kept = EntryReader::open(archive.get(), archive.entry(targets[k].name), why);
                for (int n = 0; n < 24; ++n) {
                    std::shared_ptr<EntryReader> reader =
                        i % 4 == 3 ? EntryReader::open(archive.get(), archive.entry(targets[k].name), why) : kept;
                    if (!reader) {
                        ++failed;
                        return;
                    }
                    // Mostly random, sometimes a run forward, and once the end.
                    const uint64_t offset = n == 12 ? content.size() - 1000 : random() % content.size();
                    const size_t length = 1 + random() % (n % 5 == 0 ? 2 * kMiB : 128 * 1024);
                    const auto got = readAt(*reader, offset, length);
                    if (!got) {
                        ++failed;
                        continue;
                    }
                    if (*got != content.substr(offset, length)) ++wrong;
                }
            });
        }
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
}
