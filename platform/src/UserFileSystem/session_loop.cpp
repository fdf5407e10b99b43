#include "session_loop.h"

#include <fuse_lowlevel.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace {

class Epoll {
public:
    Epoll() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~Epoll() {
        if (fd_ >= 0)
            close(fd_);
    }
    Epoll(const Epoll &) = delete;
    Epoll &operator=(const Epoll &) = delete;

    bool add(int fd, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        return fd_ >= 0 && epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

void serve(fuse_session *session, int stopFd) {
    const int deviceFd = fuse_session_fd(session);
    Epoll epoll;
    // Exclusive: a request wakes one idle worker, not all of them.
    if (!epoll.add(deviceFd, EPOLLIN | EPOLLEXCLUSIVE) || !epoll.add(stopFd, EPOLLIN)) {
        std::perror("pelto: epoll");
        return;
    }
    fuse_buf buf{};
    while (!fuse_session_exited(session)) {
        epoll_event events[2];
        const int ready = epoll_wait(epoll.fd(), events, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        bool stop = false;
        for (int i = 0; i < ready; ++i)
            stop |= events[i].data.fd == stopFd;
        if (stop)
            break;
        const int received = fuse_session_receive_buf(session, &buf);
        if (received == -EAGAIN || received == -EINTR)
            continue;  // another worker took the request
        if (received <= 0)
            break;  // 0: the kernel ended the session (ENODEV)
        fuse_session_process_buf(session, &buf);
    }
    std::free(buf.mem);
}

}  // namespace

void runSessionLoop(fuse_session *session, int stopFd, unsigned workers) {
    const int deviceFd = fuse_session_fd(session);
    // Nonblocking, so that a worker woken with the others never blocks in read().
    fcntl(deviceFd, F_SETFL, fcntl(deviceFd, F_GETFL) | O_NONBLOCK);
    std::vector<std::thread> pool;
    auto work = [session, stopFd] {
        serve(session, stopFd);
        // Whoever finishes first sends the others home.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(stopFd, &one, sizeof one);
    };
    try {
        for (unsigned i = 1; i < workers; ++i)
            pool.emplace_back(work);
    } catch (const std::system_error &) {
        // Serve with the threads there are.
    }
    work();
    for (std::thread &thread : pool)
        thread.join();
}
