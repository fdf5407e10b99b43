/*
 * Serves unencoded entry data straight from the archive's heap, reporting each range asked for or
 * read to the frontier.
 */
#include "access/stored_reader.h"

#include <algorithm>

namespace xar {

std::optional<EntryReader::FileRange> StoredReader::storedRange() const {
    return FileRange{archive_.fd, archive_.heapStart + heapOffset_};
}

bool StoredReader::willServe(uint64_t offset, uint64_t length) {
    if (!usable()) return false;
    if (offset >= size_ || length == 0) return true;
    // Clamping with size_ - offset keeps a huge length from wrapping: size 100, offset 90 and
    // length 50 give end 100.
    const uint64_t end = offset + std::min(length, size_ - offset);
    frontier_.follow(offset, end);
    return end < size_ || reachedEnd();
}

bool StoredReader::fill(uint64_t offset, std::span<uint8_t> out) {
    frontier_.follow(offset, offset + out.size());
    return archive_.readHeap(heapOffset_ + offset, out) || fail(Failure::Unreadable);
}

}  // namespace xar
