#include "splice_pipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr size_t kPage = 4096;

}  // namespace

SplicePipe *SplicePipe::ofThisThread(size_t length) {
    // A range that starts inside a page takes one page more than its length.
    const size_t capacity = (length + 2 * kPage - 1) / kPage * kPage;
    thread_local SplicePipe pipe;
    if (pipe.capacity_ >= capacity || pipe.open(capacity))
        return &pipe;
    return nullptr;
}

bool SplicePipe::open(size_t capacity) {
    if (!read_) {
        int fds[2];
        // Nonblocking, so that a pipe too small for a range fails the take instead of
        // waiting for a reader that is this very thread.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        read_.reset(fds[0]);
        write_.reset(fds[1]);
        capacity_ = static_cast<size_t>(std::max(fcntl(fds[0], F_GETPIPE_SZ), 0));
    }
    if (capacity_ >= capacity)
        return true;
    const int grown = fcntl(read_.get(), F_SETPIPE_SZ, static_cast<int>(capacity));
    if (grown < 0)
        return false;
    capacity_ = static_cast<size_t>(grown);
    return capacity_ >= capacity;
}

int SplicePipe::take(int fd, uint64_t offset, size_t length) {
    auto at = static_cast<loff_t>(offset);
    size_t taken = 0;
    while (taken < length) {
        const ssize_t n = splice(fd, &at, write_.get(), nullptr, length - taken, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = n == 0 ? EIO : errno;
            clear();
            return code;
        }
        taken += static_cast<size_t>(n);
    }
    return 0;
}

bool SplicePipe::empty() const {
    int held = 0;
    return ioctl(read_.get(), FIONREAD, &held) == 0 && held == 0;
}

void SplicePipe::clear() {
    // A new pipe rather than reading the old one out: its pages may be those of a file
    // that is gone.
    read_.reset();
    write_.reset();
    capacity_ = 0;
}
