/*
 * Serves reads of one entry and decides when they must fail. A read is clamped to the entry's
 * size, filled by the derived class and, if it touches the last byte, answered only after the
 * frontier's verdict. Failures meet in fail(), which records the reason; corruption and cancelling
 * stick, so usable() turns later reads away.
 */
#include "access/reader_base.h"

#include <algorithm>

#include "codec/decoder.h"

namespace xar {

ReaderBase::ReaderBase(const xar_archive &archive, const xar_file_entry &entry, DataElement &data)
    : archive_(archive), entry_(entry), size_(data.size), heapOffset_(data.offset), length_(data.length),
      frontier_(archive, data) {}

int64_t ReaderBase::read(uint64_t offset, std::span<uint8_t> out) {
    if (!usable()) return -1;
    if (offset >= size_ || out.empty()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    if (!fill(offset, out.first(n))) return -1;
    // With size 100, offset 90 and room for 64, n is 10 and the read ends at the last byte, so the
    // verdict is due. On a mismatch the answer is -1 although out is already filled.
    if (offset + n == size_ && !reachedEnd()) return -1;
    return static_cast<int64_t>(n);
}

void ReaderBase::cancel() {
    cancelled_ = true;
    frontier_.cancel();
    onCancel();
}

bool ReaderBase::usable() {
    if (corrupt_) return fail(Failure::Corrupt);
    if (cancelled_) return fail(Failure::Cancelled);
    return true;
}

bool ReaderBase::reachedEnd() {
    if (frontier_.wantsDecoded() && !completeFrontier()) return false;
    switch (frontier_.finish()) {
    case IntegrityFrontier::Verdict::Passed: return true;
    case IntegrityFrontier::Verdict::Failed: return fail(Failure::Corrupt);
    case IntegrityFrontier::Verdict::Unreadable: return fail(Failure::Unreadable);
    case IntegrityFrontier::Verdict::Cancelled: break;
    }
    return fail(Failure::Cancelled);
}

std::string ReaderBase::why() const {
    switch (failure()) {
    case Failure::None: break;
    case Failure::Corrupt: return "its checksum does not match";
    case Failure::Unreadable: return "the archive cannot be read";
    case Failure::Cancelled: return "the reader was cancelled";
    case Failure::TooMuchMemory:
        // Rounded up: one byte over 128 MiB reads as 129 MiB.
        return "decoding it needs " + std::to_string((memoryNeeded() + (1 << 20) - 1) >> 20) + " MiB, more than the " +
               std::to_string(Decoder::kMemoryLimit >> 20) + " MiB a decoder may have";
    }
    return "";
}

bool ReaderBase::fail(Failure why) {
    // The exchange lets one caller through, and corrupt_ is already set when onCorrupt() runs.
    if (why == Failure::Corrupt && !corrupt_.exchange(true)) {
        archive_.readers.markCorrupt(&entry_);
        onCorrupt();
    }
    failure_ = why;
    return false;
}

}  // namespace xar
