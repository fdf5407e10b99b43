// pelto-bench-decode-pbzx [-j THREADS] FILE: decodes a pbzx stream of xz chunks to stdout,
// its chunks on THREADS threads (default: every core), written in order. It stands in for
// `pbzx -n` and, to /dev/null, is the floor of anything that reads the whole stream.
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pbzx_framing.h"

namespace {

struct Chunk {
    std::uint64_t offset;  // of its stored bytes
    std::uint64_t stored;
    std::uint64_t decoded;
};

// Walks the chunk table: one 16-byte read per chunk. Nothing if the framing is broken.
std::optional<std::vector<Chunk>> readChunkTable(int fd, std::uint64_t fileSize) {
    std::optional<Bytes> header = readAt(fd, 0, kPbzxHeaderSize);
    if (!header || std::memcmp(header->data(), "pbzx", 4) != 0) return std::nullopt;
    std::vector<Chunk> chunks;
    for (std::uint64_t at = kPbzxHeaderSize; at < fileSize;) {
        std::optional<Bytes> sizes = readAt(fd, at, 16);
        if (!sizes) return std::nullopt;
        Chunk chunk{at + 16, readU64(sizes->data() + 8), readU64(sizes->data())};
        if (chunk.stored > fileSize - chunk.offset) return std::nullopt;
        chunks.push_back(chunk);
        at = chunk.offset + chunk.stored;
    }
    return chunks;
}

std::optional<Bytes> decodeChunk(int fd, const Chunk &chunk) {
    std::optional<Bytes> stored = readAt(fd, chunk.offset, chunk.stored);
    if (!stored || chunk.stored == chunk.decoded) return stored;
    Bytes decoded(chunk.decoded);
    std::uint64_t memlimit = UINT64_MAX;
    std::size_t inPos = 0, outPos = 0;
    lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stored->data(), &inPos, stored->size(),
                                             decoded.data(), &outPos, decoded.size());
    if (ret != LZMA_OK || inPos != stored->size() || outPos != decoded.size()) return std::nullopt;
    return decoded;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    int arg = 1;
    if (argc == 4 && std::strcmp(argv[1], "-j") == 0) {
        threads = unsigned(std::max(1, std::atoi(argv[2])));
        arg = 3;
    }
    if (argc != arg + 1) {
        std::fprintf(stderr, "usage: %s [-j THREADS] FILE\n", argv[0]);
        return 2;
    }
    int fd = open(argv[arg], O_RDONLY | O_CLOEXEC);
    struct stat info{};
    if (fd < 0 || fstat(fd, &info) != 0) {
        std::perror(argv[arg]);
        return 1;
    }
    std::optional<std::vector<Chunk>> chunks = readChunkTable(fd, std::uint64_t(info.st_size));
    if (!chunks) {
        std::fprintf(stderr, "%s: %s is not a pbzx stream\n", argv[0], argv[arg]);
        return 1;
    }
    bool ok = transformInOrder(
        chunks->size(), threads,
        [&](std::size_t i) {
            std::optional<Bytes> decoded = decodeChunk(fd, (*chunks)[i]);
            if (!decoded) std::fprintf(stderr, "%s: chunk %zu does not decode\n", argv[0], i);
            return decoded;
        },
        [&](std::size_t, const Bytes &decoded) { return writeAll(STDOUT_FILENO, decoded.data(), decoded.size()); });
    return ok ? 0 : 1;
}
