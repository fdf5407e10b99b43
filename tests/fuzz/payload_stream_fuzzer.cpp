// The payload's decoded stream on any bytes: the input after its first byte as an encoded
// stream of the wrapping that byte picks (the pass on two threads, reads across what it
// decoded, its table saved and loaded back the same, then that table with a byte changed
// and its checksum made right again); and the input itself as a saved table, given the
// checksum serialize() would give it, so that load() has only the fields to refuse it by
// (and reads of a source of the size it claims, all zeros, fail their digests).
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoded_stream.h"

namespace {

using payload::DecodedStream;

class MemorySource final : public xar::ByteSource {
public:
    MemorySource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool readAt(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset > size_ || out.size() > size_ - offset) return false;
        if (!out.empty()) std::memcpy(out.data(), data_ + offset, out.size());
        return true;
    }

private:
    const uint8_t *data_;
    size_t size_;
};

// Zeros, as many as a saved table says its source had.
class ZeroSource final : public xar::ByteSource {
public:
    explicit ZeroSource(uint64_t size) : size_(size) {}
    bool readAt(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset > size_ || out.size() > size_ - offset) return false;
        std::memset(out.data(), 0, out.size());
        return true;
    }

private:
    uint64_t size_;
};

std::vector<uint8_t> signed_(std::vector<uint8_t> body) {
    const size_t size = body.size();
    body.resize(size + SHA256_DIGEST_LENGTH);
    SHA256(body.data(), size, body.data() + size);
    return body;
}

uint64_t claimedSourceSize(std::span<const uint8_t> form) {
    uint64_t size = 0;
    if (form.size() >= 17)
        for (int i = 7; i >= 0; --i) size = size << 8 | form[9 + i];
    return size;
}

void readSome(DecodedStream &stream) {
    std::vector<uint8_t> out(4096);
    std::string why;
    const uint64_t size = stream.decodedSize();
    for (uint64_t offset : {uint64_t{0}, size / 2, size > 0 ? size - 1 : 0, size}) {
        const int64_t n = stream.read(offset, out, why);
        if (n > static_cast<int64_t>(out.size()) || (n >= 0 && offset + static_cast<uint64_t>(n) > size)) std::abort();
    }
}

void loadAndRead(std::span<const uint8_t> form) {
    const ZeroSource zeros(claimedSourceSize(form));
    if (auto stream = DecodedStream::load(zeros, claimedSourceSize(form), form)) readSome(*stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const auto wrapping = static_cast<payload::Wrapping>(data[0] % 4);
    const MemorySource source(data + 1, size - 1);
    uint64_t sunk = 0;
    std::string why;
    auto stream = DecodedStream::index(source, size - 1, wrapping, {"", "", 2, nullptr},
                                       [&](std::span<const uint8_t> bytes) {
                                           sunk += bytes.size();
                                           return true;
                                       },
                                       why);
    if (stream) {
        if (stream->decodedSize() != sunk) std::abort();
        readSome(*stream);
        const std::vector<uint8_t> saved = stream->serialize();
        auto loaded = DecodedStream::load(source, size - 1, saved);
        if (!loaded || loaded->serialize() != saved) std::abort();
        readSome(*loaded);
        std::vector<uint8_t> body(saved.begin(), saved.end() - SHA256_DIGEST_LENGTH);
        body[(size * 131) % body.size()] ^= static_cast<uint8_t>(data[size - 1] | 1);
        const std::vector<uint8_t> damaged = signed_(body);
        if (auto again = DecodedStream::load(source, size - 1, damaged)) readSome(*again);
    }
    loadAndRead(signed_(std::vector<uint8_t>(data, data + size)));
    return 0;
}
