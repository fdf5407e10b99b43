// A stand-in for the decoded stream of a raw payload, so that Payload::open can be tested
// before the real one is built: the source's bytes as they are, fed in 64 KiB pieces.
#include <algorithm>
#include <cstring>

#include "decoded_stream.h"

namespace payload {

namespace {

// Holds a reference to the source, not a copy, so the source must outlive the stream.
class RawStream final : public DecodedStream {
public:
    RawStream(const xar::ByteSource &source, uint64_t size) : source_(source), size_(size) {}
    // The saved form is just the size in eight bytes, lowest first: 258 becomes 2, 1 and six
    // zeros. load reads it back in the same order.
    std::vector<uint8_t> serialize() const override {
        std::vector<uint8_t> out(8);
        for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(size_ >> 8 * i);
        return out;
    }
    uint64_t decodedSize() const override { return size_; }
    // Answers how many bytes were read, 0 at or past the end, and -1 with why set when the source
    // fails. With a size of 100, a read of 64 bytes at 90 is cut to 10.
    int64_t read(uint64_t offset, std::span<uint8_t> out, std::string &why) override {
        if (offset >= size_) return 0;
        const auto length = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
        if (!source_.readAt(offset, out.first(length))) {
            why = "the source cannot be read";
            return -1;
        }
        return static_cast<int64_t>(length);
    }
    void cancel() override {}

private:
    const xar::ByteSource &source_;
    uint64_t size_;
};

}  // namespace

std::unique_ptr<DecodedStream> DecodedStream::index(const xar::ByteSource &source, uint64_t size, Wrapping wrapping,
                                                    const PassOptions &,
                                                    const std::function<bool(std::span<const uint8_t>)> &sink,
                                                    std::string &why) {
    if (wrapping != Wrapping::Raw) {
        why = "the stand-in reads raw streams only";
        return nullptr;
    }
    std::vector<uint8_t> piece(64 * 1024);
    // 150,000 bytes reach the sink as 65,536, 65,536 and 18,928. A size of zero never calls the
    // sink and still gives a stream.
    for (uint64_t at = 0; at < size; at += piece.size()) {
        const auto length = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
        if (!source.readAt(at, std::span(piece).first(length))) {
            why = "the source cannot be read";
            return nullptr;
        }
        if (!sink(std::span(piece).first(length))) {
            why = "the sink ended the pass";
            return nullptr;
        }
    }
    return std::make_unique<RawStream>(source, size);
}

// Accepts only what serialize wrote for a payload of this same size; other lengths or values give
// null. The source is not read here, so a changed source of the same size is not noticed.
std::unique_ptr<DecodedStream> DecodedStream::load(const xar::ByteSource &source, uint64_t size,
                                                   std::span<const uint8_t> saved) {
    uint64_t savedSize = 0;
    if (saved.size() != 8) return nullptr;
    for (int i = 0; i < 8; ++i) savedSize |= uint64_t{saved[i]} << 8 * i;
    if (savedSize != size) return nullptr;
    return std::make_unique<RawStream>(source, size);
}

}  // namespace payload
