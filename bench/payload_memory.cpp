// Opens a package's first stored Payload as the folders view does (its archived checksum
// checked and naming the cache file), with the index cache in CACHE_DIR or none, visits
// every entry, and reports this process's peak resident memory:
//   pelto-bench-payload-memory PKG [CACHE_DIR]   prints "ENTRIES PEAK_KIB indexed|cached"
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <payload/payload.h>
#include <xar/entry_reader.h>
#include <xar/xar.h>

namespace {

// Shows a slice of an open file as a source whose offsets start at 0. It borrows the descriptor
// and does not close it, so main keeps the entry reader that supplied it alive alongside.
class RangeSource final : public xar::ByteSource {
public:
    RangeSource(int fd, uint64_t offset, uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
    bool readAt(uint64_t offset, std::span<uint8_t> bytes) const override {
        // Testing offset first keeps size_ - offset from wrapping, and comparing lengths avoids a
        // sum that could overflow. With size_ 100 and offset 90, 10 bytes pass and 11 are refused.
        if (offset > size_ || bytes.size() > size_ - offset) return false;
        while (!bytes.empty()) {
            // pread may return fewer bytes than asked, so the span shrinks and offset advances
            // until it is filled; 0 means the file ended inside the range, which fails like an
            // error.
            const ssize_t n = pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset_ + offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes = bytes.subspan(static_cast<size_t>(n));
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

private:
    int fd_;
    uint64_t offset_, size_;
};

long peakKiB() {
    std::ifstream status("/proc/self/status");
    // From a line such as "VmHWM:   5120 kB" the 6-character label is cut, then stol skips the
    // blanks and stops before the unit, giving 5120.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

const char *property(xar_file_t file, const char *key) {
    // Stays null when the entry has no such property, which the callers test for.
    const char *text = nullptr;
    xar_prop_get(file, key, &text);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s PKG [CACHE_DIR]\n", argv[0]);
        return 2;
    }
    xar_t archive = xar_open(argv[1], 0);
    if (!archive) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    xar_file_t payloadFile = nullptr;
    xar_iter_t iterator = xar_iter_new(archive);
    for (xar_file_t file = xar_file_first(archive, iterator); file && !payloadFile; file = xar_file_next(iterator)) {
        const char *name = property(file, "name");
        if (name && std::strcmp(name, "Payload") == 0) payloadFile = file;
    }
    xar_iter_free(iterator);
    std::string why;
    // Each step yields null or an empty optional when the one before it found nothing, so the
    // single test below covers a missing Payload and a missing property alike.
    const auto reader = payloadFile ? xar::EntryReader::open(archive, payloadFile, why) : nullptr;
    const auto range = reader ? reader->storedRange() : std::nullopt;
    const char *size = payloadFile ? property(payloadFile, "data/size") : nullptr;
    const char *sum = payloadFile ? property(payloadFile, "data/archived-checksum") : nullptr;
    const char *style = payloadFile ? xar_attr_get(payloadFile, "data/archived-checksum", "style") : nullptr;
    if (!range || !size || !sum || !style) {
        std::fprintf(stderr, "%s: no stored Payload with an archived checksum\n", argv[1]);
        return 1;
    }
    const uint64_t bytes = std::strtoull(size, nullptr, 10);
    const RangeSource source(range->fd, range->offset, bytes);
    payload::Payload::Options options;
    options.check = payload::Payload::WholeCheck{style, sum};
    if (argc == 3) {
        // Without CACHE_DIR both cache strings stay empty, which means no cache.
        options.cacheKey = std::string(style) + "-" + sum + "-" + size;
        options.cacheDirectory = argv[2];
    }
    const auto opened = payload::Payload::open(source, bytes, options, why);
    if (!opened) {
        std::fprintf(stderr, "%s: %s\n", argv[1], why.c_str());
        return 1;
    }
    long entries = 0;
    // Directories wait on an explicit stack, so a deep tree costs heap and not call frames. The
    // root itself is not counted: a root holding file a and directory b, with c inside b, gives 3.
    std::vector<payload::Payload::Node> directories{payload::Payload::kRoot};
    while (!directories.empty()) {
        const payload::Payload::Node directory = directories.back();
        directories.pop_back();
        opened->forEachChild(directory, [&](std::string_view, payload::Payload::Node child) {
            ++entries;
            if (opened->info(child).type == payload::NodeType::Directory) directories.push_back(child);
            return true;
        });
    }
    std::printf("%ld %ld %s\n", entries, peakKiB(), opened->fromCache() ? "cached" : "indexed");
    xar_close(archive);
    return 0;
}
