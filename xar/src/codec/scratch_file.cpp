#include "codec/scratch_file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace xar {

namespace {

std::atomic<uint64_t> charged{0};

bool charge(uint64_t bytes) {
    uint64_t now = charged.load(std::memory_order_relaxed);
    do {
        if (now + bytes > ScratchFile::kProcessCap) return false;
    } while (!charged.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

std::string temporaryDirectory() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// An unlinked file in dir: O_TMPFILE where the file system has it, else a named one unlinked
// at once.
int openUnlinked(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = dir + "/pelto-scratch-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

ScratchFile::ScratchFile(uint64_t size, unsigned shares) {
    const int fd = openUnlinked(temporaryDirectory());
    if (fd < 0) return;
    // Half the free space there, so that the file never fills the file system it shares.
    struct statvfs fs {};
    const uint64_t room = ::fstatvfs(fd, &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize / 2 : 0;
    limit_ = std::min(size, room / std::max(shares, 1u));
    if (limit_ == 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    writing_ = true;
}

ScratchFile::~ScratchFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    charged.fetch_sub(held_.load(), std::memory_order_relaxed);
}

uint64_t ScratchFile::processHeld() { return charged.load(std::memory_order_relaxed); }

ScratchFile::Write ScratchFile::write(uint64_t offset, std::span<const uint8_t> bytes) {
    if (!writing_.load(std::memory_order_relaxed)) return Write::Failed;
    if (bytes.empty()) return Write::Done;
    const uint64_t size = bytes.size();
    // The file's own limit first, then the process's cap: each taken whole or not at all.
    uint64_t now = held_.load(std::memory_order_relaxed);
    do {
        if (now + size > limit_) return Write::NoRoom;
    } while (!held_.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
    if (!charge(size)) {
        held_.fetch_sub(size, std::memory_order_relaxed);
        return Write::NoRoom;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote =
            ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;  // ENOSPC, EDQUOT, EIO
        done += static_cast<size_t>(wrote);
    }
    if (done == bytes.size()) return Write::Done;
    writing_ = false;
    // What was written of it stays allocated, unused: it is released like the rest.
    release(offset, done);
    held_.fetch_sub(size - done, std::memory_order_relaxed);
    charged.fetch_sub(size - done, std::memory_order_relaxed);
    return Write::Failed;
}

bool ScratchFile::read(uint64_t offset, std::span<uint8_t> out) const {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

void ScratchFile::release(uint64_t offset, uint64_t size) {
    if (fd_ < 0 || size == 0) return;
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(size)) != 0) {
        writing_ = false;  // the blocks stay taken: count them, and take no more
        return;
    }
    held_.fetch_sub(size, std::memory_order_relaxed);
    charged.fetch_sub(size, std::memory_order_relaxed);
}

}  // namespace xar
