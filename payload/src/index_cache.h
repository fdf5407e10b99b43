// A payload's index on disk, so that opening it again costs no pass: one file a cache key
// under the cache directory, named by the key's SHA-256 (no key can make a path), read back
// only when everything in it holds (its magic, format version, the key itself, the source's
// size, the lengths, and a SHA-256 over all of it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace payload {

inline constexpr uint32_t kIndexFormatVersion = 1;

struct SavedIndex {
    uint64_t decodedSize = 0;
    std::vector<uint8_t> tree, stream;  // PayloadTree's and DecodedStream's serialized bytes
};

class IndexCache {
public:
    // version: what this build writes and accepts (another only in tests).
    IndexCache(std::string directory, std::string key, uint64_t sourceSize, uint32_t version = kIndexFormatVersion);

    const std::string &path() const { return path_; }
    // The index saved for this key and source size; none when there is none or it does not hold.
    std::optional<SavedIndex> read() const;
    // Writes the index to a file of its own (0600) and renames it into place, making the
    // directory (0700) if missing; false with why when that cannot be done.
    bool write(const SavedIndex &index, std::string &why) const;

private:
    std::vector<uint8_t> header(const SavedIndex &index) const;

    std::string directory_, key_, path_;
    uint64_t sourceSize_;
    uint32_t version_;
};

}  // namespace payload
