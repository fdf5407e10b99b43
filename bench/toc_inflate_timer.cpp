// Times inflating an archive's compressed TOC alone, in the reader's 256 KiB pieces, with
// zlib and with ISA-L (what the reader uses): the inflate stage's share of opening.
// Prints one line: "<zlib seconds> <ISA-L seconds> <inflated bytes>", the best of five.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <zlib.h>

namespace {

constexpr size_t kPiece = 256 * 1024;

// Shifts in the most significant byte first: 0x01 0x02 gives 258. The caller must ensure that at +
// count stays within bytes.
uint64_t bigEndian(const std::vector<uint8_t> &bytes, size_t at, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
    return value;
}

// Inflated bytes, or 0 when the stream does not inflate.
uint64_t withZlib(const uint8_t *in, size_t length) {
    z_stream zs{};
    inflateInit(&zs);
    std::vector<uint8_t> out(kPiece);
    uint64_t total = 0;
    int rc = Z_OK;
    for (size_t at = 0; at < length && rc != Z_STREAM_END; at += kPiece) {
        zs.next_in = const_cast<uint8_t *>(in + at);
        zs.avail_in = static_cast<uInt>(std::min(kPiece, length - at));
        // One piece of input can expand to many buffers of output, so the same buffer is refilled
        // until the piece is used up; the inflated bytes are counted, not kept.
        while (zs.avail_in > 0 && rc != Z_STREAM_END) {
            zs.next_out = out.data();
            zs.avail_out = kPiece;
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) break;
            total += kPiece - zs.avail_out;
        }
    }
    inflateEnd(&zs);
    // A truncated stream runs out of input before Z_STREAM_END and so answers 0.
    return rc == Z_STREAM_END ? total : 0;
}

uint64_t withIsal(const uint8_t *in, size_t length) {
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    // Makes ISA-L expect the zlib header and checksum around the deflate data, which it would
    // otherwise take as raw deflate.
    state->crc_flag = ISAL_ZLIB;
    std::vector<uint8_t> out(kPiece);
    uint64_t total = 0;
    for (size_t at = 0; at < length && state->block_state != ISAL_BLOCK_FINISH; at += kPiece) {
        state->next_in = const_cast<uint8_t *>(in + at);
        state->avail_in = static_cast<uint32_t>(std::min(kPiece, length - at));
        bool filled = false;
        // A full output buffer may leave more output waiting inside the state after the input is
        // used up. If the last input expands to 300 KiB, one call gives 256 KiB and sets filled,
        // and the next gives the other 44 with avail_in at 0.
        while ((state->avail_in > 0 || filled) && state->block_state != ISAL_BLOCK_FINISH) {
            state->next_out = out.data();
            state->avail_out = kPiece;
            if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return 0;
            total += kPiece - state->avail_out;
            filled = state->avail_out == 0;
        }
    }
    return state->block_state == ISAL_BLOCK_FINISH ? total : 0;
}

// Keeps the fastest of the runs, since interference from other work only adds time. inflated holds
// the last run's count.
template <typename Inflate>
double best(Inflate inflate, const uint8_t *in, size_t length, uint64_t &inflated) {
    double fastest = 1e9;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        inflated = inflate(in, length);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        fastest = std::min(fastest, took.count());
    }
    return fastest;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
    // The two header fields read next end at byte 16, well within this minimum.
    if (bytes.size() < 28) return 1;
    // The header states its own length, and the TOC follows it: with 28 and 1000, the TOC takes
    // bytes 28 to 1027, so the file needs at least 1028.
    const size_t header = bigEndian(bytes, 4, 2), compressed = bigEndian(bytes, 8, 8);
    if (header + compressed > bytes.size()) return 1;
    uint64_t byZlib = 0, byIsal = 0;
    const double zlibSeconds = best(withZlib, bytes.data() + header, compressed, byZlib);
    const double isalSeconds = best(withIsal, bytes.data() + header, compressed, byIsal);
    // Zero marks a failed inflate, so two failures must not pass as agreement; the times are
    // printed only when both produced the same amount.
    if (byZlib == 0 || byZlib != byIsal) {
        std::fprintf(stderr, "the TOC does not inflate alike\n");
        return 1;
    }
    std::printf("%.3f %.3f %llu\n", zlibSeconds, isalSeconds, static_cast<unsigned long long>(byZlib));
    return 0;
}
