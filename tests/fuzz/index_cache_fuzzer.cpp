// A payload's cache file on any bytes: three small real payloads (one cpio archive raw,
// gzip'd and in pbzx) are made once; the input's first byte picks one, the rest is its
// cache file but for the file's trailing SHA-256, which is added as an attacker would, and
// the chunk table's own (the last 32 bytes of the stream part, where the header's lengths
// still find one) made right again. The file is put in a cache directory of the fuzzer's
// own, the payload opened through it and every entry read: errors are fine, crashes not.
//   PELTO_INDEX_CACHE_SEEDS=DIR index_cache_fuzzer   writes the valid file of each into DIR
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "index_cache.h"
#include "payload/payload.h"
#include "support/cpio_writer.h"
#include "support/memory_source.h"
#include "support/pbzx_writer.h"

namespace {

using payload::Payload;
using testing_payload::MemorySource;

std::string gzipped(const std::string &bytes) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Every kind of entry, a hard-linked pair and some bytes over two pbzx chunks.
std::string sampleCpio() {
    using testing_payload::CpioEntry;
    std::string big;
    for (int i = 0; i < 6000; ++i) big += static_cast<char>(i * 7 % 251);
    return testing_payload::cpioArchive({
        {.name = ".", .mode = 040755},
        {.name = "./a.txt", .data = "hello\n"},
        {.name = "./dir", .mode = 040750},
        {.name = "./dir/big.bin", .mode = 0100755, .data = big},
        {.name = "./dir/link", .mode = 0120777, .data = "../a.txt"},
        {.name = "./hard1", .data = "linked", .ino = 9, .nlink = 2},
        {.name = "./dir/hard2", .data = "linked", .ino = 9, .nlink = 2},
        {.name = "./fifo", .mode = 010644},
        {.name = "./dev", .mode = 020644, .rdevMinor = 3},
        {.name = "./empty"},
    });
}

// A gzip stream of several spans, each with ~150 KiB of input past its zeros, so that a
// loaded table has spans with inflater states of their own and spans decoded from another's.
std::string spannedCpio() {
    std::string data;
    uint32_t state = 1;
    for (int span = 0; span < 3; ++span) {
        data.append(size_t{17} << 19, '\0');
        for (int i = 0; i < 150 << 10; ++i) {
            state = state * 1103515245u + 12345u;
            data += static_cast<char>(state >> 24);
        }
    }
    return testing_payload::cpioArchive({{.name = ".", .mode = 040755}, {.name = "./spans", .data = data}});
}

struct Sources {
    std::vector<MemorySource> payloads;
    std::vector<std::string> keys{"raw", "gzip", "pbzx", "gzip-spans"};
    std::filesystem::path directory;

    Sources() {
        const std::string cpio = sampleCpio();
        payloads.emplace_back(cpio);
        payloads.emplace_back(gzipped(cpio));
        payloads.emplace_back(testing_payload::writePbzx(cpio, 4096));
        payloads.emplace_back(gzipped(spannedCpio()));
        char name[] = "/tmp/index-cache-fuzzer.XXXXXX";
        if (!mkdtemp(name)) std::abort();
        directory = std::filesystem::path(name) / "pelto";
    }
    ~Sources() {
        std::error_code ignored;
        std::filesystem::remove_all(directory.parent_path(), ignored);
    }
    Payload::Options options(size_t which, uint64_t smallest) const {
        Payload::Options options;
        options.cacheKey = keys[which];
        options.cacheDirectory = directory.string();
        options.cacheSmallest = smallest;
        options.threads = 1;
        return options;
    }
};

const Sources &sources() {
    static const Sources made;
    return made;
}

uint64_t little(const std::vector<uint8_t> &bytes, size_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[at + static_cast<size_t>(i)];
    return value;
}

void sign(std::vector<uint8_t> &bytes, size_t from, size_t to) {
    SHA256(bytes.data() + from, to - from - SHA256_DIGEST_LENGTH, bytes.data() + to - SHA256_DIGEST_LENGTH);
}

void readEverything(Payload &payload) {
    std::vector<Payload::Node> pending{Payload::kRoot};
    std::vector<uint8_t> buffer(5000);
    std::string why;
    while (!pending.empty()) {
        const Payload::Node node = pending.back();
        pending.pop_back();
        const payload::NodeInfo info = payload.info(node);
        if (info.type == payload::NodeType::Directory) {
            payload.forEachChild(node, [&](std::string_view, Payload::Node child) {
                if (payload.parentOf(child) != node) std::abort();
                pending.push_back(child);
                return true;
            });
            continue;
        }
        for (uint64_t offset = 0; offset <= info.size;) {
            const int64_t got = payload.read(node, offset, buffer, why);
            if (got > static_cast<int64_t>(buffer.size())) std::abort();
            if (got <= 0) break;
            offset += static_cast<uint64_t>(got);
        }
    }
}

// The valid cache file of each payload, less its digest, after the byte that picks it.
void writeSeeds(const char *into) {
    const Sources &made = sources();
    for (size_t which = 0; which < made.payloads.size(); ++which) {
        std::string why;
        if (!Payload::open(made.payloads[which], made.payloads[which].size(), made.options(which, 0), why)) {
            std::fprintf(stderr, "%s: %s\n", made.keys[which].c_str(), why.c_str());
            std::abort();
        }
        const std::string path = payload::IndexCache(made.directory.string(), made.keys[which], 0).path();
        std::ifstream in(path, std::ios::binary);
        std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (file.size() < SHA256_DIGEST_LENGTH) std::abort();
        file.resize(file.size() - SHA256_DIGEST_LENGTH);
        std::ofstream(std::filesystem::path(into) / made.keys[which], std::ios::binary)
            << static_cast<char>(which) << file;
        std::filesystem::remove(path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *seeds = std::getenv("PELTO_INDEX_CACHE_SEEDS")) {
        writeSeeds(seeds);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Sources &made = sources();
    const size_t which = data[0] % made.payloads.size();
    std::vector<uint8_t> file(data + 1, data + size);

    // The header: magic, version, key length, key, source size, decoded size, the lengths.
    const size_t keyAt = 8 + 4 + 4;
    if (file.size() >= keyAt) {
        const size_t lengthsAt = keyAt + (file[12] | file[13] << 8 | file[14] << 16 | uint64_t{file[15]} << 24) + 16;
        if (lengthsAt + 16 <= file.size()) {
            const uint64_t tree = little(file, lengthsAt), stream = little(file, lengthsAt + 8);
            const uint64_t body = file.size() - (lengthsAt + 16);
            if (tree <= body && stream <= body - tree && stream >= SHA256_DIGEST_LENGTH) {
                const size_t from = lengthsAt + 16 + static_cast<size_t>(tree);
                sign(file, from, from + static_cast<size_t>(stream));
            }
        }
    }
    file.resize(file.size() + SHA256_DIGEST_LENGTH);
    sign(file, 0, file.size());

    const std::string path = payload::IndexCache(made.directory.string(), made.keys[which], 0).path();
    std::filesystem::create_directories(made.directory);
    chmod(made.directory.c_str(), 0700);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (size_t at = 0; at < file.size();) {
        const ssize_t wrote = write(fd, file.data() + at, file.size() - at);
        if (wrote <= 0) std::abort();
        at += static_cast<size_t>(wrote);
    }
    close(fd);

    // Never written back: what is read is only what the input made.
    std::string why;
    if (auto opened = Payload::open(made.payloads[which], made.payloads[which].size(),
                                    made.options(which, UINT64_MAX), why))
        readEverything(*opened);
    return 0;
}
