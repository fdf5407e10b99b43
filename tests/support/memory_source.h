// A payload's encoded bytes in memory, as the payload reader's source; a test may change
// them after a pass.
#pragma once

#include <cstring>
#include <string>

#include "codec/byte_source.h"

namespace testing_payload {

class MemorySource final : public xar::ByteSource {
public:
    explicit MemorySource(std::string bytes) : bytes(std::move(bytes)) {}
    bool readAt(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
        if (!out.empty()) std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
    }
    uint64_t size() const { return bytes.size(); }
    std::string bytes;
};

}  // namespace testing_payload
