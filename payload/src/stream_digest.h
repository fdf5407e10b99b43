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
    // Starts reading source [0, size) when name is not empty; stop also ends it early.
    StreamDigest(const xar::ByteSource &source, uint64_t size, std::string name, std::string hex,
                 const std::atomic<bool> &stop);
    ~StreamDigest();
    StreamDigest(const StreamDigest &) = delete;
    StreamDigest &operator=(const StreamDigest &) = delete;

    // Waits for the end: false with why when the stream does not have the digest named.
    bool matches(std::string &why);

private:
    void run();

    const xar::ByteSource &source_;
    const uint64_t size_;
    const std::string name_, hex_;
    const std::atomic<bool> &stop_;
    std::atomic<bool> abandoned_ = false;  // destroyed before matches() was asked
    std::string why_;
    bool ok_ = true;
    std::thread thread_;
};

}  // namespace payload
