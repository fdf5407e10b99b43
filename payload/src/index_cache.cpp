#include "index_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codec/digest.h"

namespace payload {

namespace {

constexpr char kMagic[8] = {'p', 'e', 'l', 't', 'o', 'i', 'd', 'x'};
constexpr size_t kDigestBytes = 32;
// Larger than any index: 440,000 entries take about 30 MB.
constexpr uint64_t kLargestFile = uint64_t{4} << 30;

std::vector<uint8_t> sha256(std::span<const uint8_t> bytes) {
    auto digest = xar::Digest::byName("sha256");
    digest->update(bytes);
    return digest->finish();
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

void put(std::vector<uint8_t> &out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> 8 * i));
}

uint64_t take(std::span<const uint8_t> bytes, size_t &at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[at + i]} << 8 * i;
    at += width;
    return value;
}

// Each missing directory of path made, 0700.
bool makeDirectories(const std::string &path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(wrote));
    }
    return true;
}

}  // namespace

IndexCache::IndexCache(std::string directory, std::string key, uint64_t sourceSize, uint32_t version)
    : directory_(std::move(directory)), key_(std::move(key)), sourceSize_(sourceSize), version_(version) {
    const std::vector<uint8_t> name = sha256({reinterpret_cast<const uint8_t *>(key_.data()), key_.size()});
    path_ = directory_ + "/" + hex(name) + ".index";
}

std::vector<uint8_t> IndexCache::header(const SavedIndex &index) const {
    std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
    put(out, version_, 4);
    put(out, key_.size(), 4);
    out.insert(out.end(), key_.begin(), key_.end());
    put(out, sourceSize_, 8);
    put(out, index.decodedSize, 8);
    put(out, index.tree.size(), 8);
    put(out, index.stream.size(), 8);
    return out;
}

std::optional<SavedIndex> IndexCache::read() const {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::vector<uint8_t> bytes;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kLargestFile) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += static_cast<size_t>(got);
        }
        bytes.resize(have);
    }
    close(fd);

    // The header this cache would write, but for the lengths, which follow from the file.
    SavedIndex index;
    const std::vector<uint8_t> expected = header(index);
    const size_t lengthsAt = expected.size() - 24;
    if (bytes.size() < expected.size() + kDigestBytes ||
        std::memcmp(bytes.data(), expected.data(), lengthsAt) != 0)
        return std::nullopt;
    const std::span<const uint8_t> all(bytes);
    size_t at = lengthsAt;
    index.decodedSize = take(all, at, 8);
    const uint64_t treeLength = take(all, at, 8), streamLength = take(all, at, 8);
    const uint64_t body = bytes.size() - expected.size() - kDigestBytes;
    if (treeLength > body || streamLength != body - treeLength) return std::nullopt;
    const auto digest = all.last(kDigestBytes);
    if (sha256(all.first(bytes.size() - kDigestBytes)) != std::vector<uint8_t>(digest.begin(), digest.end()))
        return std::nullopt;
    index.tree.assign(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + treeLength));
    at += treeLength;
    index.stream.assign(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + streamLength));
    return index;
}

bool IndexCache::write(const SavedIndex &index, std::string &why) const {
    if (!makeDirectories(directory_)) {
        why = "cannot make " + directory_ + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes = header(index);
    bytes.insert(bytes.end(), index.tree.begin(), index.tree.end());
    bytes.insert(bytes.end(), index.stream.begin(), index.stream.end());
    const std::vector<uint8_t> digest = sha256(bytes);
    bytes.insert(bytes.end(), digest.begin(), digest.end());

    std::string temporary = path_ + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // 0600
    if (fd < 0) {
        why = "cannot write in " + directory_ + ": " + std::strerror(errno);
        return false;
    }
    const bool written = writeAll(fd, bytes);
    const int error = errno;
    if (close(fd) != 0 || !written) {
        why = "cannot write " + temporary + ": " + std::strerror(written ? errno : error);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path_.c_str()) != 0) {
        why = "cannot rename " + temporary + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace payload
