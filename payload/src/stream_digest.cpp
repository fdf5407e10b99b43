#include "stream_digest.h"

#include <algorithm>
#include <optional>

#include "codec/digest.h"
#include "codec/mapped_buffer.h"

namespace payload {

namespace {

constexpr size_t kPiece = 4u << 20;

}  // namespace

StreamDigest::StreamDigest(const xar::ByteSource &source, uint64_t size, std::string name, std::string hex)
    : source_(source), size_(size), name_(std::move(name)), hex_(std::move(hex)) {
    if (name_.empty()) return;
    if (!xar::Digest::byName(name_)) {
        ok_ = false;
        why_ = "its checksum kind " + name_ + " is unknown";
        return;
    }
    thread_ = std::thread([this] { run(); });
}

StreamDigest::~StreamDigest() {
    abandoned_ = true;
    if (thread_.joinable()) thread_.join();
}

void StreamDigest::run() {
    std::optional<xar::Digest> digest = xar::Digest::byName(name_);
    xar::MappedBuffer piece(static_cast<size_t>(std::min<uint64_t>(kPiece, std::max<uint64_t>(size_, 1))));
    for (uint64_t at = 0; at < size_; at += piece.size()) {
        if (abandoned_.load(std::memory_order_relaxed)) {
            ok_ = false;
            why_ = "cancelled";
            return;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size_ - at));
        if (!source_.readAt(at, {piece.data(), n})) {
            ok_ = false;
            why_ = "it cannot be read";
            return;
        }
        digest->update({piece.data(), n});
    }
    if (!xar::hexEquals(hex_, digest->finish())) {
        ok_ = false;
        why_ = "it does not have its " + name_ + " checksum";
    }
}

bool StreamDigest::matches(const std::string &failure, std::string &why) {
    if (!failure.empty()) {
        abandoned_ = true;
        if (thread_.joinable()) thread_.join();
        why = failure;
        return false;
    }
    if (thread_.joinable()) thread_.join();
    if (!ok_) why = why_;
    return ok_;
}

}  // namespace payload
