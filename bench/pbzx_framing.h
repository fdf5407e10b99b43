// The pbzx stream's framing: "pbzx", a big-endian u64 chunk size, then per chunk a u64
// decoded size, a u64 stored size and the stored bytes (raw when the two sizes are equal).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "ordered_chunks.h"

inline constexpr std::uint64_t kPbzxHeaderSize = 12;

inline void appendU64(Bytes &out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

inline std::uint64_t readU64(const std::uint8_t *bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

// Exactly size bytes at offset, or nothing (an error or the end of the file first).
inline std::optional<Bytes> readAt(int fd, std::uint64_t offset, std::size_t size) {
    Bytes bytes(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, bytes.data() + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += std::size_t(n);
    }
    return bytes;
}

inline bool writeAll(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}
