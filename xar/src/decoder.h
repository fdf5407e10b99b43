// Streaming decoders for the data encodings XAR names, writing into a bounded window.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace xar {

class Decoder {
public:
    enum class Status { Ok, End, Error };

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
