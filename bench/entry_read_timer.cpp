// Times reading one entry through xar::EntryReader, and reports peak resident memory.
//   pelto-entry-read-timer ARCHIVE ENTRY whole [CHUNK]   one pass front to back
//   pelto-entry-read-timer ARCHIVE ENTRY random COUNT     COUNT opens, each reading 64 KiB
//                                                         at a random offset, then closing
//   pelto-entry-read-timer ARCHIVE ENTRY threads COUNT     COUNT threads at random offsets,
//                                                         32 reads of 128 KiB each
// Prints one line: "<seconds> <bytes read> <peak RSS in KiB>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <xar/entry_reader.h>
#include <xar/xar.h>

namespace {

// Walks the archive's files in order and stops at the first whose path equals the argument byte
// for byte; answers null when none does. xar_get_path hands back an allocated string, so every
// round frees its own.
xar_file_t findEntry(xar_t xar, const char *path) {
    xar_iter_t iterator = xar_iter_new(xar);
    xar_file_t found = nullptr;
    // The step runs before the condition is tested again, so f has already moved on when a match
    // ends the loop; found keeps the match.
    for (xar_file_t f = xar_file_first(xar, iterator); f && !found; f = xar_file_next(iterator)) {
        char *name = xar_get_path(f);
        if (name && std::strcmp(name, path) == 0) found = f;
        std::free(name);
    }
    xar_iter_free(iterator);
    return found;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ARCHIVE ENTRY whole [CHUNK] | random COUNT | threads COUNT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[3];
    // A missing or non-numeric argument gives 0: whole then falls back to its 128 KiB chunk, while
    // random and threads read nothing and still print a line.
    const uint64_t count = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
    xar_t xar = xar_open(argv[1], 0);
    xar_file_t entry = xar ? findEntry(xar, argv[2]) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "cannot open %s in %s\n", argv[2], argv[1]);
        return 1;
    }
    // Ends the process on failure, so callers use the reader without a null check.
    auto open = [&] {
        std::string why;
        auto reader = xar::EntryReader::open(xar, entry, why);
        if (!reader) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[2], why.c_str());
            std::exit(1);
        }
        return reader;
    };
    auto readOrDie = [](xar::EntryReader &reader, uint64_t offset, std::vector<uint8_t> &buffer) {
        const int64_t n = reader.read(offset, buffer);
        if (n < 0) {
            std::fprintf(stderr, "read at %llu failed\n", static_cast<unsigned long long>(offset));
            std::exit(1);
        }
        return static_cast<uint64_t>(n);
    };

    // The clock leaves out xar_open and the search for the entry, but takes in opening the
    // readers.
    const auto start = std::chrono::steady_clock::now();
    uint64_t total = 0;
    if (mode == "whole") {
        auto reader = open();
        std::vector<uint8_t> buffer(count ? count : 128 * 1024);
        // total doubles as the next offset, so a short read is continued where it stopped. With
        // full reads, a 300 KiB entry at the default chunk gives 128, 128 and 44 KiB, then 0 ends
        // the loop.
        for (uint64_t n; (n = readOrDie(*reader, total, buffer)) > 0;) total += n;
    } else if (mode == "random") {
        const uint64_t size = open()->size();
        // The fixed seed repeats the same offsets in every run, which keeps timings comparable.
        std::mt19937_64 random(1);
        std::vector<uint8_t> buffer(64 * 1024);
        // The temporary reader lives until the end of this statement, so each round pays for its
        // own open and close.
        for (uint64_t i = 0; i < count; ++i) total += readOrDie(*open(), random() % size, buffer);
    } else if (mode == "threads") {
        auto reader = open();
        std::vector<std::thread> threads;
        // Sized before the threads start and never resized: each thread adds to its own element,
        // so no lock is needed.
        std::vector<uint64_t> bytes(count);
        for (uint64_t t = 0; t < count; ++t)
            threads.emplace_back([&, t] {
                std::mt19937_64 random(t);
                std::vector<uint8_t> buffer(128 * 1024);
                for (int i = 0; i < 32; ++i) bytes[t] += readOrDie(*reader, random() % reader->size(), buffer);
            });
        // The threads hold references to reader and bytes, so all must finish before the sums are
        // read and the scope ends.
        for (std::thread &t : threads) t.join();
        for (uint64_t b : bytes) total += b;
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // The peak covers the process's whole life, including the xar_open that the clock leaves out.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %llu %ld\n", elapsed.count(), static_cast<unsigned long long>(total), usage.ru_maxrss);
    xar_close(xar);
    return 0;
}
