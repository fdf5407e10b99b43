#include "stream_digest.h"

namespace payload {

StreamDigest::StreamDigest(std::string name, std::string hex) : name_(std::move(name)), hex_(std::move(hex)) {
    if (!name_.empty()) digest_ = xar::Digest::byName(name_);
}

void StreamDigest::feed(std::span<const uint8_t> bytes) {
    fed_ += bytes.size();
    if (digest_) digest_->update(bytes);
}

bool StreamDigest::matches(const std::string &failure, uint64_t size, std::string &why) {
    if (!failure.empty()) {
        why = failure;
        return false;
    }
    if (name_.empty()) return true;
    if (!digest_) {
        why = "its checksum kind " + name_ + " is unknown";
        return false;
    }
    // Fewer bytes than the stream holds were decoded: the checksum would say nothing of the rest.
    if (fed_ != size || !xar::hexEquals(hex_, digest_->finish())) {
        why = "it does not have its " + name_ + " checksum";
        return false;
    }
    return true;
}

}  // namespace payload
