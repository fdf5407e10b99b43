// bzip2 decoded block by block on any bytes: the input after its first byte as a bzip2
// stream, decoded from its start (with helper threads decoding ahead when the first byte's
// low bits ask for some), then again from every block that pass reached, each of which must
// give the same bytes as the pass gave from there. At most 64 MiB is decoded per pass: a
// few KiB of bzip2 of zeros decode to gigabytes.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/bzip2_blocks.h"
#include "support/memory_source.h"

namespace {

constexpr size_t kMaxDecoded = 64 * 1024 * 1024;

class Helpers final : public xar::DecodeHelpers {
public:
    explicit Helpers(int places) : free_(places) {}
    bool take() override {
        if (free_.fetch_sub(1) > 0) return true;
        free_.fetch_add(1);
        return false;
    }
    void give() override { free_.fetch_add(1); }

private:
    std::atomic<int> free_;
};

struct Pass {
    std::string bytes;
    std::vector<xar::Bzip2Point> points;
};

Pass decode(xar::Bzip2BlockDecoder &decoder) {
    Pass pass;
    std::vector<uint8_t> room(256 * 1024);
    while (pass.bytes.size() < kMaxDecoded) {
        std::span<uint8_t> out(room);
        const xar::EntryDecoder::Step step = decoder.decode(out);
        pass.bytes.append(reinterpret_cast<const char *>(room.data()), room.size() - out.size());
        if (const auto &block = decoder.lastBlock(); block && (pass.points.empty() || pass.points.back().bit != block->bit))
            pass.points.push_back(*block);
        if (step != xar::EntryDecoder::Step::Ok) break;
    }
    return pass;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const testing_payload::MemorySource source(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
    Helpers helpers(data[0] & 3);
    xar::Bzip2BlockDecoder decoder(source, 0, size - 1, data[0] & 3 ? &helpers : nullptr);
    decoder.startAt(nullptr);
    const Pass whole = decode(decoder);
    for (const xar::Bzip2Point &point : whole.points) {
        decoder.startAt(&point);
        const Pass rest = decode(decoder);
        const size_t n = std::min(rest.bytes.size(), whole.bytes.size() - point.decodedAt);
        if (rest.bytes.compare(0, n, whole.bytes, point.decodedAt, n) != 0) std::abort();
    }
    return 0;
}
