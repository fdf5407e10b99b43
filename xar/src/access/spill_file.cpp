#include "access/spill_file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

namespace xar {

namespace {

// Bytes the files of the process hold between them (at most SpillFile::kProcessCap).
std::atomic<uint64_t> charged{0};

// Ranges one file keeps apart, at most: past it, only bytes that extend one are written.
constexpr size_t kMaxRanges = 4096;

bool charge(uint64_t bytes) {
    uint64_t now = charged.load(std::memory_order_relaxed);
    do {
        if (now + bytes > SpillFile::kProcessCap) return false;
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
    std::string name = dir + "/pelto-spill-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

SpillFile::Counters &SpillFile::counters() {
    static Counters counters;
    return counters;
}

SpillFile::~SpillFile() {
    std::unique_lock lock(fileMutex_);
    close();
}

void SpillFile::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    charged.fetch_sub(std::exchange(held_, 0), std::memory_order_relaxed);
    std::lock_guard ranges(rangesMutex_);
    ranges_.clear();
    counters().open.fetch_sub(1);
}

void SpillFile::make() {
    // Asked at every far restart, under the cursors' lock: no wait for an append once tried.
    if (tried_.load(std::memory_order_acquire)) return;
    std::scoped_lock lock(appendMutex_, fileMutex_);
    if (tried_) return;
    tried_ = true;
    const int fd = openUnlinked(temporaryDirectory());
    if (fd < 0) return;
    // Half the free space there, so that the file never fills the file system it shares.
    struct statvfs fs {};
    const uint64_t room = ::fstatvfs(fd, &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize / 2 : 0;
    limit_ = std::min(size_, room);
    if (limit_ == 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    appending_ = true;
    counters().made.fetch_add(1);
    counters().open.fetch_add(1);
}

uint64_t SpillFile::keptFrom(uint64_t offset) const {
    std::lock_guard lock(rangesMutex_);
    const auto after = ranges_.upper_bound(offset);
    if (after == ranges_.begin()) return offset;
    return std::max(offset, std::prev(after)->second);
}

bool SpillFile::append(uint64_t offset, std::span<const uint8_t> bytes) {
    const uint64_t end = offset + bytes.size();
    if (keptFrom(offset) >= end) return true;
    if (!appending_.load(std::memory_order_acquire)) return false;
    std::lock_guard appending(appendMutex_);
    std::shared_lock file(fileMutex_);
    if (fd_ < 0) return false;
    // Each stretch of [offset, end) that the file does not hold, in order.
    for (uint64_t at = keptFrom(offset); at < end && appending_; at = keptFrom(at)) {
        uint64_t gapEnd = end;
        {
            std::lock_guard lock(rangesMutex_);
            if (const auto next = ranges_.upper_bound(at); next != ranges_.end()) gapEnd = std::min(end, next->first);
        }
        if (!write(at, gapEnd, bytes.data() + (at - offset))) break;
    }
    return keptFrom(offset) >= end;
}

// Under appendMutex_ and the shared fileMutex_.
bool SpillFile::write(uint64_t from, uint64_t to, const uint8_t *bytes) {
    {
        std::lock_guard lock(rangesMutex_);
        const auto next = ranges_.upper_bound(from);
        const bool extends = (next != ranges_.end() && next->first == to) ||
                             (next != ranges_.begin() && std::prev(next)->second == from);
        if (!extends && ranges_.size() >= kMaxRanges) return false;  // not kept; the rest may be
    }
    const uint64_t upTo = std::min(to, from + (limit_ - held_));
    if (upTo <= from || !charge(upTo - from)) {
        appending_ = false;  // full: what is kept still serves
        return false;
    }
    uint64_t at = from;
    while (at < upTo) {
        const ssize_t wrote = ::pwrite(fd_, bytes + (at - from), static_cast<size_t>(upTo - at), static_cast<off_t>(at));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;  // ENOSPC, EDQUOT, EIO: no more appends
        at += static_cast<uint64_t>(wrote);
    }
    held_ += at - from;
    charged.fetch_sub(upTo - at, std::memory_order_relaxed);  // only what was written counts
    if (at < to) appending_ = false;
    if (at > from) {
        try {
            std::lock_guard lock(rangesMutex_);
            uint64_t start = from, stop = at;
            auto next = ranges_.upper_bound(from);
            if (next != ranges_.begin() && std::prev(next)->second >= from) {
                start = std::prev(next)->first;
                stop = std::max(stop, std::prev(next)->second);
                ranges_.erase(std::prev(next));
            }
            for (; next != ranges_.end() && next->first <= stop; next = ranges_.erase(next))
                stop = std::max(stop, next->second);
            ranges_.emplace(start, stop);
        } catch (const std::bad_alloc &) {
            appending_ = false;  // written but not recorded: never served
        }
    }
    return at == to;
}

bool SpillFile::read(uint64_t offset, std::span<uint8_t> out) {
    const uint64_t end = offset + out.size();
    if (out.empty() || keptFrom(offset) < end) return false;
    std::shared_lock file(fileMutex_);
    if (fd_ < 0 || keptFrom(offset) < end) return false;
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // the caller decodes instead
        done += static_cast<size_t>(got);
    }
    counters().reads.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void SpillFile::discard() {
    std::scoped_lock lock(appendMutex_, fileMutex_);
    tried_ = true;
    appending_ = false;
    close();
}

}  // namespace xar
