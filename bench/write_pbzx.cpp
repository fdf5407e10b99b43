// pelto-bench-write-pbzx IN OUT [PRESET [THREADS [CHUNK_MIB]]]: writes IN as a pbzx stream of
// 16 MiB chunks (or CHUNK_MIB, up to the 64 a reader takes), each an xz stream of its own (xz preset PRESET, default 6) compressed on THREADS
// threads (default every core: xz -9's encoder takes ~674 MiB a thread), or stored raw where
// xz would not make it smaller. Prints the chunk count.
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "pbzx_framing.h"

namespace {

std::optional<Bytes> compressChunk(int in, std::uint64_t offset, std::size_t size, std::uint32_t preset) {
    std::optional<Bytes> raw = readAt(in, offset, size);
    if (!raw) return std::nullopt;
    Bytes packed(lzma_stream_buffer_bound(size));
    std::size_t packedSize = 0;
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, raw->data(), size, packed.data(), &packedSize,
                                packed.size()) != LZMA_OK)
        return std::nullopt;
    if (packedSize >= size) return raw;  // equal sizes say "raw" to a reader
    packed.resize(packedSize);
    return packed;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr, "usage: %s IN OUT [PRESET [THREADS [CHUNK_MIB]]]\n", argv[0]);
        return 2;
    }
    std::uint32_t preset = argc >= 4 ? std::uint32_t(std::atoi(argv[3])) : 6;
    const unsigned threads = argc >= 5 ? unsigned(std::atoi(argv[4])) : std::thread::hardware_concurrency();
    const std::uint64_t chunkSize = std::uint64_t(argc == 6 ? std::clamp(std::atoi(argv[5]), 1, 64) : 16) << 20;
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info{};
    if (in < 0 || fstat(in, &info) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        std::perror(argv[2]);
        return 1;
    }
    const std::uint64_t total = std::uint64_t(info.st_size);
    const std::size_t count = std::size_t((total + chunkSize - 1) / chunkSize);
    auto sizeOf = [&](std::size_t i) { return std::size_t(std::min(chunkSize, total - i * chunkSize)); };

    Bytes header{'p', 'b', 'z', 'x'};
    appendU64(header, chunkSize);
    bool ok = writeAll(out, header.data(), header.size()) &&
              transformInOrder(
                  count, std::max(1u, threads),
                  [&](std::size_t i) { return compressChunk(in, i * chunkSize, sizeOf(i), preset); },
                  [&](std::size_t i, const Bytes &stored) {
                      Bytes sizes;
                      appendU64(sizes, sizeOf(i));
                      appendU64(sizes, stored.size());
                      return writeAll(out, sizes.data(), sizes.size()) && writeAll(out, stored.data(), stored.size());
                  });
    if (!ok || close(out) != 0) {
        std::fprintf(stderr, "%s: writing %s failed\n", argv[0], argv[2]);
        return 1;
    }
    std::printf("%zu\n", count);
    return 0;
}
