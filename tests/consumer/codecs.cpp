// A payload reader's use of the codecs alone, linked with xar_codecs and not the reader:
// a zlib stream in memory, inflated through a ByteSource of its own and its SHA-1 taken.
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/digest.h"
#include "codec/entry_decoder.h"

namespace {

// zlib of "a payload outside any archive\n" 100 times.
const uint8_t kStream[] = {
    0x78, 0x9c, 0xed, 0xc9, 0x4b, 0x0a, 0x00, 0x10, 0x18, 0x46, 0xd1, 0xb9, 0x55, 0xfc, 0x5b,
    0xfb, 0x42, 0x51, 0x42, 0x5e, 0x65, 0xf7, 0xb6, 0x61, 0x70, 0xcf, 0xf4, 0xc8, 0xba, 0x6e,
    0x69, 0x0a, 0xd6, 0xf6, 0x9a, 0x39, 0x44, 0x53, 0xbd, 0xa6, 0xe1, 0x53, 0x3e, 0xd1, 0x89,
    0x65, 0x59, 0x96, 0x65, 0x59, 0x96, 0x65, 0xd9, 0x0f, 0xf6, 0x01, 0xd5, 0x20, 0x4a, 0xad};

class Memory final : public xar::ByteSource {
public:
    bool readAt(uint64_t offset, std::span<uint8_t> bytes) const override {
        if (offset > sizeof kStream || bytes.size() > sizeof kStream - offset) return false;
        std::memcpy(bytes.data(), kStream + offset, bytes.size());
        return true;
    }
};

}  // namespace

int main() {
    const Memory source;
    xar::InflateDecoder decoder(source, 0, sizeof kStream);
    std::vector<uint8_t> out(64 * 1024);
    std::span<uint8_t> room(out);
    xar::EntryDecoder::Step step;
    while ((step = decoder.decode(room)) == xar::EntryDecoder::Step::Ok) {}
    if (step != xar::EntryDecoder::Step::End) return 1;
    auto digest = xar::Digest::byName("sha1");
    digest->update({out.data(), decoder.produced()});
    std::printf("%llu bytes, sha1 ", static_cast<unsigned long long>(decoder.produced()));
    for (uint8_t byte : digest->finish()) std::printf("%02x", byte);
    std::printf("\n");
    return 0;
}
