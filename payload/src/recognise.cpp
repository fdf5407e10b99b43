#include <cstring>

#include "payload/payload.h"

namespace payload {

namespace {

bool startsWith(std::span<const uint8_t> head, std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

bool isCpio(std::span<const uint8_t> head) {
    return startsWith(head, "070707") || startsWith(head, "070701") || startsWith(head, "070702");
}

uint64_t bigEndian64(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

Recognition recognise(std::span<const uint8_t> head) {
    using Kind = Recognition::Kind;
    if (isCpio(head)) return {Kind::Readable, {}};
    if (startsWith(head, "\x1f\x8b")) return {Kind::Readable, {}};
    // zlib: CMF names deflate with a window of at most 32 KiB, and FCHECK makes the pair a
    // multiple of 31. Two bytes alone say little, so the check is kept for the stream.
    if (head.size() >= 2 && (head[0] & 0x0f) == 8 && (head[0] >> 4) <= 7 && (head[0] << 8 | head[1]) % 31 == 0)
        return {Kind::Readable, {}};
    if (startsWith(head, "pbz") && head.size() >= 4) {
        if (head[3] != 'x') return {Kind::Unreadable, "its pbzx stream is not of xz chunks, which pelto does not read"};
        // The first chunk's header follows the chunk size; a compressed chunk is an xz stream.
        if (head.size() >= 34 && bigEndian64(head.subspan(12)) != bigEndian64(head.subspan(20))) {
            if (startsWith(head.subspan(28), "bvx"))
                return {Kind::Unreadable, "its pbzx chunks are LZFSE, which pelto does not read"};
            if (!startsWith(head.subspan(28), "\xfd" "7zXZ"))
                return {Kind::Unreadable, "its pbzx chunks are in a form pelto does not read"};
        }
        return {Kind::Readable, {}};
    }
    if (startsWith(head, "AA01") || startsWith(head, "YAA1"))
        return {Kind::Unreadable, "it is an Apple Archive, which pelto does not read"};
    return {};
}

}  // namespace payload
