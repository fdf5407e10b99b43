// The fuzzers' input as an archive path: the bytes in an anonymous memory file, opened
// through /proc/self/fd, so each run costs no disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class ArchiveBytes {
public:
    ArchiveBytes(const uint8_t *data, size_t size) : fd_(memfd_create("fuzz.xar", MFD_CLOEXEC)) {
        for (size_t written = 0; fd_ >= 0 && written < size;) {
            const ssize_t n = write(fd_, data + written, size - written);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~ArchiveBytes() {
        if (fd_ >= 0) close(fd_);
    }
    ArchiveBytes(const ArchiveBytes &) = delete;
    ArchiveBytes &operator=(const ArchiveBytes &) = delete;

    bool ok() const { return fd_ >= 0; }
    const char *path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
};
