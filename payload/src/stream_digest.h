// The digest of a whole encoded stream, read in order on a thread of its own while the
// indexing pass decodes it: checking it costs the pass no time of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "codec/byte_source.h"

namespace payload {

class StreamDigest {
public:
    // Starts reading source [0, size) when name is not empty.
    StreamDigest(const xar::ByteSource &source, uint64_t size, std::string name, std::string hex);
    ~StreamDigest();
    StreamDigest(const StreamDigest &) = delete;
    StreamDigest &operator=(const StreamDigest &) = delete;

    // The pass's end. failure not empty: the pass failed so (this stops at once, and why is
    // failure); else waits for the digest: false with why when the stream has another.
    bool matches(const std::string &failure, std::string &why);

private:
    void run();

    const xar::ByteSource &source_;
    const uint64_t size_;
    const std::string name_, hex_;
    std::atomic<bool> abandoned_ = false;  // the pass failed, or ended by a throw
    std::string why_;
    bool ok_ = true;
    std::thread thread_;
};

}  // namespace payload
