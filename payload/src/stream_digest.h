// The digest of a whole encoded stream, taken over the very bytes an indexing pass decodes:
// the pass feeds each byte it read once, in order, so that an archive changed under the
// pass cannot be decoded from one read and checked from another.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "codec/digest.h"

namespace payload {

class StreamDigest {
public:
    // name empty: nothing to check. An unknown name fails at matches().
    StreamDigest(std::string name, std::string hex);

    // The stream's next bytes, in order. From one thread at a time.
    void feed(std::span<const uint8_t> bytes);

    // The pass's end. failure not empty: the pass failed so (why is failure); else whether
    // the bytes fed, all size of them, have the checksum: false with why when not.
    bool matches(const std::string &failure, uint64_t size, std::string &why);

private:
    const std::string name_, hex_;
    std::optional<xar::Digest> digest_;
    uint64_t fed_ = 0;
};

}  // namespace payload
