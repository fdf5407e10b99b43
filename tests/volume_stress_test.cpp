// One volume under load: 32 readers of random files at random offsets, every byte checked,
// beside threads that stat and list at random, for PELTO_STRESS_SECONDS (3 by default;
// tests/soak-and-stress.sh runs 20).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <xar/xar.h>

#include "PeltoController.h"
#include "support/fixtures.h"
#include "support/volume_watch.h"
#include "support/xar_writer.h"

namespace fs = std::filesystem;
using namespace testing_xar;

namespace {

// What both kinds of thread check against. The list is filled before the threads start and not
// changed while they run, so they read it without a lock.
struct File {
    std::string path;      // inside the volume, from its root
    std::string contents;  // what bsdtar archived
    std::string sha1;      // the archive's extracted-checksum
};

// The index alone decides the bytes. The ten sizes go round, so 40 files use each four times; they
// include an empty file and both sides of 4096 bytes. Byte 600 falls in the second run of 512 and
// is noise, byte 100 in the first and is text.
std::string contentsFor(size_t index) {
    static const size_t sizes[] = {0, 1, 100, 4095, 4096, 4097, 65536, 200000, 1 << 20, (2 << 20) + 17};
    std::mt19937 random(static_cast<unsigned>(index));
    std::string bytes(sizes[index % std::size(sizes)], '\0');
    // Half text, half noise: compresses, but not to nothing.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (i / 512) % 2 ? static_cast<char>(random()) : "stress test line\n"[i % 17];
    return bytes;
}

TEST(VolumeStress, ReadersStatsAndListingsAllGetTheArchivesBytes) {
    SKIP_WITHOUT_FUSE();
    const double seconds = std::getenv("PELTO_STRESS_SECONDS") ? std::atof(std::getenv("PELTO_STRESS_SECONDS")) : 3;
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    std::vector<File> files;
    std::map<std::string, std::set<std::string>> listings;  // directory -> names
    for (size_t i = 0; i < 40; ++i) {
        // i % 5 and i % 2 together give ten directories of four files: file 7 goes to d2/sub, file
        // 12 to d2.
        const std::string directory = "d" + std::to_string(i % 5) + (i % 2 ? "/sub" : "");
        const std::string path = directory + "/f" + std::to_string(i);
        fs::create_directories(tree / directory);
        files.push_back({path, contentsFor(i), ""});
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before bsdtar reads it.
        std::ofstream(tree / path, std::ios::binary) << files.back().contents;
    }
    // Run once the tree is complete. The root gets the key ".", so there are 11 listings, and d2
    // holds four files and sub.
    for (const auto &entry : fs::recursive_directory_iterator(tree))
        listings[entry.path().parent_path().lexically_relative(tree).string()].insert(entry.path().filename().string());
    const std::string archive = (dir.path() / "stress.xar").string();
    ASSERT_EQ(run("bsdtar --format=xar -cf " + shellQuote(archive) + " -C " + shellQuote(tree.string()) + " ."), 0);

    // The checksums bsdtar recorded: every byte is checked against the archive itself.
    xar_t xar = xar_open(archive.c_str(), 0);
    ASSERT_TRUE(xar);
    std::map<std::string, std::string> checksums;
    xar_iter_t iterator = xar_iter_new();
    for (xar_file_t entry = xar_file_first(xar, iterator); entry; entry = xar_file_next(iterator)) {
        char *path = xar_get_path(entry);
        const char *sum = nullptr;
        // The text is copied into the map here, because sum is not to be used once the archive is
        // closed. The path is the caller's to free.
        if (path && xar_prop_get(entry, "data/extracted-checksum", &sum) == 0 && sum) checksums[path] = sum;
        std::free(path);
    }
    xar_iter_free(iterator);
    xar_close(xar);
    for (File &file : files) {
        // An empty file takes the digest of no bytes. For any other file a path missing from the
        // archive gives an empty string, which the next line catches.
        file.sha1 = file.contents.empty() ? hexDigest("sha1", "") : checksums[file.path];
        ASSERT_EQ(hexDigest("sha1", file.contents), file.sha1) << file.path;
    }

    // Created before the mount, whose report it waits for.
    VolumeWatch watch;
    auto controller = PeltoController::fromXARFile(archive);
    controller->mount();
    ASSERT_TRUE(watch.waitForMount()) << watch.error;
    const std::string volume = watch.mountPath;

    std::atomic<bool> stop = false;
    // errors counts calls that failed, wrong counts calls that succeeded with an answer unlike the
    // archive's.
    std::atomic<long> reads = 0, bytesChecked = 0, stats = 0, lists = 0, errors = 0, wrong = 0;
    auto reader = [&](unsigned seed) {
        std::mt19937_64 random(seed);
        std::vector<char> buffer(256 * 1024);
        // Looked at once a round, so a thread finishes the file it has open before it ends.
        while (!stop) {
            const File &file = files[random() % files.size()];
            const int fd = open((volume + "/" + file.path).c_str(), O_RDONLY);
            if (fd < 0) {
                ++errors;
                continue;
            }
            if (random() % 2) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // make the host serve it
            if (random() % 8 == 0) {
                // The whole file, against the archive's checksum.
                std::string whole;
                // Declared outside the loop to tell the end of the file (0) from a failed read
                // (-1) afterwards.
                ssize_t n;
                while ((n = read(fd, buffer.data(), buffer.size())) > 0) whole.append(buffer.data(), static_cast<size_t>(n));
                if (n < 0) ++errors;
                else if (hexDigest("sha1", whole) != file.sha1) ++wrong;
                bytesChecked += static_cast<long>(whole.size());
            } else {
                const size_t size = file.contents.size();
                // The offset may equal the size, where a read must answer 0 bytes.
                const size_t offset = size ? random() % (size + 1) : 0;
                const size_t length = 1 + random() % buffer.size();
                const ssize_t n = pread(fd, buffer.data(), length, static_cast<off_t>(offset));
                // A read is short only at the end of the file: of 4097 bytes, 100 from offset 4090
                // on give 7.
                const size_t expected = std::min(length, size - offset);
                if (n < 0) ++errors;
                else if (static_cast<size_t>(n) != expected ||
                         std::string_view(buffer.data(), expected) != std::string_view(file.contents).substr(offset, expected))
                    ++wrong;
                bytesChecked += std::max<ssize_t>(n, 0);
            }
            close(fd);
            ++reads;
        }
    };
    auto looker = [&](unsigned seed) {
        std::mt19937_64 random(seed);
        while (!stop) {
            if (random() % 2) {
                const File &file = files[random() % files.size()];
                struct stat st{};
                if (stat((volume + "/" + file.path).c_str(), &st) != 0) ++errors;
                else if (static_cast<size_t>(st.st_size) != file.contents.size() || !S_ISREG(st.st_mode)) ++wrong;
                ++stats;
            } else {
                auto listing = listings.begin();
                // A map has no index, so the iterator walks to the chosen directory.
                std::advance(listing, static_cast<long>(random() % listings.size()));
                DIR *d = opendir((volume + "/" + listing->first).c_str());
                if (!d) {
                    ++errors;
                    continue;
                }
                std::set<std::string> names;
                while (const dirent *e = readdir(d))
                    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.insert(e->d_name);
                closedir(d);
                // Compared as sets, since a directory may list its names in whatever order it
                // likes.
                if (names != listing->second) ++wrong;
                ++lists;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 32; ++i) threads.emplace_back(reader, 1000 + i);
    for (unsigned i = 0; i < 4; ++i) threads.emplace_back(looker, 2000 + i);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    // All threads must end before the counts are read and before the locals they refer to go.
    for (auto &thread : threads) thread.join();

    std::printf("stress: %.0f s, 32 readers: %ld reads, %ld bytes checked; 4 lookers: %ld stats, %ld listings; "
                "%ld errors, %ld wrong\n",
                seconds, reads.load(), bytesChecked.load(), stats.load(), lists.load(), errors.load(), wrong.load());
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(wrong, 0);
    // More reads than readers, so the checks above did not pass on an idle volume.
    EXPECT_GT(reads, 32);
    controller->unmount();
    EXPECT_TRUE(watch.waitForUnmount());
}

}  // namespace
