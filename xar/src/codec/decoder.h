// Streaming decoders for the data encodings XAR names, writing into a bounded window.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace xar {

class Decoder {
public:
    // TooMuchMemory: decoding would need more than kMemoryLimit (memoryUse() says how much).
    enum class Status { Ok, End, Error, TooMuchMemory };

    // What one decoder may hold. xz -9 (and LZMA's -9) decode in 65 MiB, with a 64 MiB
    // dictionary: those pass, with room for liblzma's own state; the larger dictionaries
    // that only a hand-set xz makes (128 MiB and up) would hold that much per decoder, and
    // an entry may have several at once.
    static constexpr uint64_t kMemoryLimit = 80 * 1024 * 1024;

    virtual ~Decoder() = default;
    // Consumes from in and writes into out, advancing both. last: no input follows in.
    // End means the encoded stream is complete; a decoder never writes past out.
    virtual Status decode(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool last) = 0;
    // Bytes of memory the decoder holds now, where that is large enough to matter.
    virtual uint64_t memoryUse() const { return 0; }

    // The decoder for an <encoding style>; "" for none. nullptr for an unknown style.
    // ownCheck false skips the check that an xz stream carries of its decoded bytes (a
    // CRC), for a caller that verifies a stronger checksum of the same bytes itself.
    static std::unique_ptr<Decoder> forStyle(std::string_view style, bool ownCheck = true);
};

}  // namespace xar
