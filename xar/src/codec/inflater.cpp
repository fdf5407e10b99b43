#include "codec/inflater.h"

#include <isa-l.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

namespace xar {

namespace {

// Everything of the state but its output staging buffer, which a snapshot keeps only the
// live part of.
constexpr size_t kStatePrefix = offsetof(inflate_state, tmp_out_buffer);
// The longest distance a deflate match reaches back.
constexpr int32_t kHistory = 32 * 1024;

uint32_t clampU32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

uint32_t crcFlag(Inflater::Format format) { return format == Inflater::Format::Gzip ? ISAL_GZIP : ISAL_ZLIB; }

}  // namespace

Inflater::Inflater(Format format) : state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = crcFlag(format);  // parse the header, verify the trailer's check
}

Inflater::~Inflater() = default;

Inflater::Status Inflater::inflate(std::span<const uint8_t> &in, std::span<uint8_t> &out) {
    if (failed_) return Status::Error;
    inflate_state &s = *state_;
    if (s.block_state == ISAL_BLOCK_FINISH) {
        if (in.empty()) return Status::End;
        fault_ = Fault::Trailing;
        return Status::Error;
    }
    s.next_in = const_cast<uint8_t *>(in.data());
    s.avail_in = clampU32(in.size());
    s.next_out = out.data();
    s.avail_out = clampU32(out.size());
    const int rc = isal_inflate(&s);
    in = in.subspan(static_cast<size_t>(s.next_in - in.data()));
    out = out.subspan(static_cast<size_t>(s.next_out - out.data()));
    if (rc != ISAL_DECOMP_OK) {
        failed_ = true;
        fault_ = rc == ISAL_INCORRECT_CHECKSUM ? Fault::Check : Fault::Corrupt;
        return Status::Error;
    }
    if (s.block_state != ISAL_BLOCK_FINISH) return Status::Ok;
    // Input left over, or whole bytes left in the bit buffer, lie after the trailer.
    if (!in.empty() || s.read_in_length >= 8) {
        failed_ = true;
        fault_ = Fault::Trailing;
        return Status::Error;
    }
    return Status::End;
}

bool Inflater::inHeader() const { return state_->wrapper_flag == 0; }

// ISA-L keeps the last 32 KiB it decoded, and any decoded bytes not yet handed out, at the
// end of tmp_out_buffer [0, tmp_out_valid); the next call decodes after them and reaches
// back only into that buffer. So the prefix of the state plus that tail is all there is.
std::optional<Inflater::Snapshot> Inflater::save() const {
    const inflate_state &s = *state_;
    if (failed_ || s.write_overflow_len != 0 || s.copy_overflow_length != 0) return std::nullopt;
    const int32_t valid = s.tmp_out_valid, processed = s.tmp_out_processed;
    const int32_t keep = std::min(valid, std::max(kHistory, valid - processed));
    Snapshot snapshot;
    snapshot.bytes = MappedBuffer(kStatePrefix + static_cast<size_t>(keep));
    uint8_t *bytes = snapshot.bytes.data();
    std::memcpy(bytes, &s, kStatePrefix);
    // The kept tail moves to the front of the staging buffer.
    const int32_t staged = keep, handedOut = processed - (valid - keep);
    std::memcpy(bytes + offsetof(inflate_state, tmp_out_valid), &staged, sizeof staged);
    std::memcpy(bytes + offsetof(inflate_state, tmp_out_processed), &handedOut, sizeof handedOut);
    std::memcpy(bytes + kStatePrefix, s.tmp_out_buffer + (valid - keep), static_cast<size_t>(keep));
    return snapshot;
}

void Inflater::restore(const Snapshot &snapshot) {
    std::memcpy(static_cast<void *>(state_.get()), snapshot.bytes.data(), kStatePrefix);
    std::memcpy(state_->tmp_out_buffer, snapshot.bytes.data() + kStatePrefix,
                snapshot.bytes.size() - kStatePrefix);
    failed_ = false;
    fault_ = Fault::None;
}

size_t Inflater::snapshotLimit() { return sizeof(inflate_state); }

}  // namespace xar
