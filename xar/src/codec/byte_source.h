// Where a decoder reads encoded bytes from (an archive's heap, a payload inside it), by
// position, so that decoders at different places share it.
#pragma once

#include <cstdint>
#include <span>

namespace xar {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads exactly bytes.size() bytes at offset; false when the range is not all there or
    // the read fails. Safe to call from several threads at once.
    virtual bool readAt(uint64_t offset, std::span<uint8_t> bytes) const = 0;
};

}  // namespace xar
