/*
 * Opens a XAR file and checks its table of contents against the header. openArchive stats the
 * descriptor it opened, and readHeader validates the header and picks the digest. readToc is given
 * that digest and fills the TOC, then verifyTocChecksum finishes the digest and compares it with
 * bytes stored in the heap. heapStart has to be set before that last step, because readHeap counts
 * from it. After a failure the descriptor stays with the Archive, whose destructor closes it.
 */
#include "toc/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/digest.h"
#include "toc/file_io.h"
#include "toc/toc_reader.h"

namespace xar {

Archive::~Archive() {
    if (fd >= 0) ::close(fd);
}

bool Archive::readHeap(uint64_t offset, std::span<uint8_t> bytes) const {
    // Compared by subtraction, so that a huge offset cannot wrap round; readHeader has made sure
    // that heapStart is not past fileSize. With 600 bytes of heap, 20 bytes at offset 590 are
    // refused, since 20 > 10.
    if (offset > fileSize - heapStart || bytes.size() > fileSize - heapStart - offset) return false;
    return xar::readFully(fd, heapStart + offset, bytes);
}

bool Archive::unchanged() const {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    auto same = [](const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    // The change time also catches a rewrite whose modification time was set back, since utimensat
    // cannot choose it.
    return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino && now.st_size == opened.st_size &&
           same(now.st_mtim, opened.st_mtim) && same(now.st_ctim, opened.st_ctim);
}

namespace {

constexpr size_t kHeaderSize = 28;
constexpr uint64_t kMaxTocBytes = uint64_t{1} << 30;  // inflated; 100,000 entries take ~73 MB

// Most significant byte first, at most 8 bytes: 00 1C gives 0, then 0 << 8 | 28 = 28.
uint64_t bigEndian(const uint8_t *p, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
    return value;
}

struct Header {
    uint16_t size;
    uint64_t tocCompressed;
    uint64_t tocUncompressed;
    std::optional<Digest> digest;  // empty for checksum kind 0 ("none")
};

std::optional<Header> readHeader(const Archive &archive, std::string &why) {
    uint8_t fixed[kHeaderSize];
    if (archive.fileSize < kHeaderSize || !readFully(archive.fd, 0, fixed)) {
        why = "too short for a XAR header";
        return std::nullopt;
    }
    if (std::memcmp(fixed, "xar!", 4) != 0) {
        why = "not a XAR archive";
        return std::nullopt;
    }
    Header header{static_cast<uint16_t>(bigEndian(fixed + 4, 2)), bigEndian(fixed + 8, 8),
                  bigEndian(fixed + 16, 8), std::nullopt};
    const auto code = static_cast<uint32_t>(bigEndian(fixed + 24, 4));
    // Settled before the next check, whose subtraction would wrap if the header were larger than
    // the file.
    if (header.size < kHeaderSize || header.size > archive.fileSize) {
        why = "bad header size";
        return std::nullopt;
    }
    // Keeps the header and the compressed TOC within the file, so heapStart is at most fileSize;
    // when they are equal the heap is empty.
    if (header.tocCompressed == 0 || header.tocCompressed > archive.fileSize - header.size) {
        why = "the TOC length points past the end of the file";
        return std::nullopt;
    }
    if (header.tocUncompressed == 0 || header.tocUncompressed > kMaxTocBytes) {
        why = "implausible inflated TOC length";
        return std::nullopt;
    }
    const char *name = nullptr;
    // Declared outside the switch because name may point into it until the digest is looked up and
    // the message built.
    std::vector<uint8_t> extended;
    switch (code) {
    case 0: return header;
    case 1: name = "sha1"; break;
    case 2: name = "md5"; break;
    case 4: name = "sha512"; break;
    case 3:
        if (header.size == kHeaderSize) {
            name = "sha256";  // Apple's reading of kind 3
            break;
        }
        // Otherwise the header names the digest, NUL-terminated, in a size that is a
        // multiple of 4.
        extended.resize(header.size - kHeaderSize);
        // A NUL must be found before name is used as a C string. A header of 36 bytes leaves 8 for
        // the name, enough for sha256 and two NULs.
        if (header.size < 32 || header.size % 4 != 0 || !readFully(archive.fd, kHeaderSize, extended) ||
            std::memchr(extended.data(), 0, extended.size()) == nullptr || extended[0] == 0) {
            why = "bad checksum name in the header";
            return std::nullopt;
        }
        name = reinterpret_cast<const char *>(extended.data());
        break;
    default: why = "unknown TOC checksum kind"; return std::nullopt;
    }
    header.digest = Digest::byName(name);
    if (!header.digest) {
        why = std::string("unsupported TOC checksum ") + name;
        return std::nullopt;
    }
    return header;
}

// The digest stored in the heap must match, and the TOC must agree with the header on the
// checksum kind, so that zeroing the header cannot switch verification off.
bool verifyTocChecksum(const Archive &archive, Header &header, std::string &why) {
    const Toc &toc = archive.toc;
    const PropRun run = toc.tocRun();
    const int checksum = run.child(-1, Toc::kChecksum);
    const int styleAt = checksum < 0 ? -1 : run.child(checksum, Toc::kStyle | kAttributeFlag);
    const char *style = toc.textOf(run, styleAt);
    if (!header.digest) {
        // Without a digest nothing can be compared, so the TOC must not claim one: a style other
        // than none, or a signature of either kind, is refused.
        if ((style && std::strcmp(style, "none") != 0) || run.child(-1, Toc::kSignature) >= 0 ||
            run.child(-1, Toc::kXSignature) >= 0) {
            why = "the TOC is checksummed or signed but the header says it is not";
            return false;
        }
        return true;
    }
    const auto styleDigest = style ? Digest::byName(style) : std::nullopt;
    // A missing style fails here too, so below this point checksum is a real index; with -1,
    // run.child would search the top level instead.
    if (!styleDigest || std::strcmp(styleDigest->name(), header.digest->name()) != 0) {
        why = "the TOC's checksum kind differs from the header's";
        return false;
    }
    const size_t length = header.digest->size();
    // Each field defaults when absent, and must be plain decimal when present.
    auto field = [&](uint16_t name, uint64_t fallback) -> std::optional<uint64_t> {
        const int at = run.child(checksum, name);
        return at < 0 ? fallback : parseDecimal(toc.textOf(run, at));
    };
    const auto offset = field(Toc::kOffset, 0), size = field(Toc::kSize, length);
    if (!offset || !size) {
        why = "bad TOC checksum offset or size";
        return false;
    }
    if (*size != length) {
        why = "the TOC checksum's size does not fit its kind";
        return false;
    }
    std::vector<uint8_t> stored(length);
    if (!archive.readHeap(*offset, stored)) {
        why = "the TOC checksum lies outside the file";
        return false;
    }
    if (header.digest->finish() != stored) {
        why = "the TOC checksum does not match";
        return false;
    }
    return true;
}

}  // namespace

// Null counts as bad input, so callers can pass the text of a missing element straight in.
std::optional<uint64_t> parseDecimal(const char *text) {
    if (!text || !*text) return std::nullopt;
    uint64_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying: with value 1844674407370955161 a digit 5 gives exactly
        // UINT64_MAX and passes, while for a 6 the limit drops to 1844674407370955160 and the
        // number is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool openArchive(const char *path, Archive &archive, std::string &why) {
    if (!path) {
        why = "no path";
        return false;
    }
    // O_NONBLOCK, so that a named pipe in the archive's place is refused instead of waited on.
    archive.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // When open fails, fstat is not tried, so errno still belongs to the call that failed.
    if (archive.fd < 0 || ::fstat(archive.fd, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    ::fcntl(archive.fd, F_SETFL, ::fcntl(archive.fd, F_GETFL) & ~O_NONBLOCK);
    archive.fileSize = static_cast<uint64_t>(st.st_size);
    archive.opened = st;
    auto header = readHeader(archive, why);
    if (!header) return false;
    // A 28-byte header and 1,000 bytes of compressed TOC put the heap at 1,028.
    archive.heapStart = header->size + header->tocCompressed;
    const TocSource source{archive.fd, header->size, header->tocCompressed, header->tocUncompressed};
    return readToc(source, header->digest, archive.toc, why) && verifyTocChecksum(archive, *header, why);
}

}  // namespace xar
