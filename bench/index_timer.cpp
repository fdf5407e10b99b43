// Times opening an archive and building its whole index, and reports peak resident memory.
// Prints one line: "<seconds> <entries> <peak RSS in KiB>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <xar/xar.h>

#include "XARDirectoryStructure.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    xar_t xar = xar_open(argv[1], 0);
    if (!xar) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const auto index = XARDirectoryStructure::fromXAR(xar);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    // Count what the index holds by walking it, after the clock has stopped.
    long entries = 0;
    xar_iter_t iterator = xar_iter_new(xar);
    for (xar_file_t f = xar_file_first(xar, iterator); f; f = xar_file_next(iterator)) ++entries;
    xar_iter_free(iterator);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld %ld\n", elapsed.count(), entries, usage.ru_maxrss);
    if (!index->getItemAtPath("/")) return 1;
    xar_close(xar);
    return 0;
}
