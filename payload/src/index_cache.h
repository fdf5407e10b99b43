// A payload's index on disk, so that opening it again costs no pass: one file a cache key
// under the cache directory, named by the key's SHA-256 (no key can make a path), read back
// only when everything in it holds (its magic, format version, the key itself, the source's
// size, the lengths, and a SHA-256 over all of it).
//
// The directory is the user's alone: it is used only when it is a directory itself (not a
// symbolic link), owned by the effective user and writable by no one else, and so is each
// file before it is read. Files are written unnamed (O_TMPFILE) and linked in whole, so a
// write cut short leaves nothing; the files together are kept within a bound, the least
// recently used (read or written) going first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace payload {

inline constexpr uint32_t kIndexFormatVersion = 1;

// A cache file read whole into one buffer, and where its parts lie in it.
struct SavedIndex {
    SavedIndex() = default;
    // Moved only: a move keeps the buffer, and so the spans into it, where a copy would not.
    SavedIndex(SavedIndex &&) = default;
    SavedIndex &operator=(SavedIndex &&) = default;
    SavedIndex(const SavedIndex &) = delete;
    SavedIndex &operator=(const SavedIndex &) = delete;

    uint64_t decodedSize = 0;
    std::span<const uint8_t> tree, stream;  // PayloadTree's and DecodedStream's serialized bytes
    std::vector<uint8_t> bytes;             // the file
};

// What a cache file is written from: the tree's bytes as they are made, and the chunk table's.
struct IndexParts {
    uint64_t decodedSize = 0;
    uint64_t treeSize = 0;  // what writeTree hands out in all
    // Hands the tree's bytes to sink in pieces, in order; false when sink stopped it.
    std::function<bool(const std::function<bool(std::span<const uint8_t>)> &sink)> writeTree;
    std::span<const uint8_t> stream;
};

class IndexCache {
public:
    // version: what this build writes and accepts (another only in tests). Touches nothing
    // on disk until used.
    IndexCache(std::string directory, std::string key, uint64_t sourceSize, uint32_t version = kIndexFormatVersion);
    ~IndexCache();
    IndexCache(const IndexCache &) = delete;
    IndexCache &operator=(const IndexCache &) = delete;

    const std::string &path() const { return path_; }
    // Opens the directory, making it (0700) when missing, and removes what older versions'
    // writes cut short left in it (once a process); false when it cannot be used, with
    // notice() saying why. read() and write() open it first.
    bool open();
    // The index saved for this key and source size, its file's times touched; none when
    // there is none or it does not hold (notice() says why when the file is not to be trusted).
    std::optional<SavedIndex> read();
    // Writes the index to an unnamed file (0600) and links it in place of the old, then
    // prunes the directory to bound bytes of index files; false with why when it cannot
    // (notice() says why when no index can be written in this directory at all).
    bool write(const IndexParts &parts, uint64_t bound, std::string &why);
    bool write(uint64_t decodedSize, std::span<const uint8_t> tree, std::span<const uint8_t> stream, uint64_t bound,
               std::string &why);
    // A sentence for the user, naming the directory or file: why the cache was not used.
    const std::string &notice() const { return notice_; }

private:
    std::vector<uint8_t> header(uint64_t decodedSize, uint64_t treeSize, uint64_t streamSize) const;
    void prune(uint64_t bound) const;

    std::string directory_, key_, name_, path_;
    uint64_t sourceSize_;
    uint32_t version_;
    int directoryFd_ = -1;
    bool opened_ = false;
    std::string notice_;
};

}  // namespace payload
