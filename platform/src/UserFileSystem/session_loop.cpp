#include "session_loop.h"

#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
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

// The serving threads: a few to start with, one more whenever every one of them is busy (a
// long read must not make a listing wait), up to a ceiling.
class Workers {
public:
    Workers(fuse_session *session, int stopFd, unsigned ceiling, const std::function<void()> &ended)
        : session_(session), stopFd_(stopFd), ceiling_(ceiling), ended_(ended) {}

    // Serves on the calling thread too; returns once every thread is done.
    void run(unsigned initial) {
        for (unsigned i = 1; i < initial; ++i)
            spawn();
        work();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        for (std::thread &thread : threads)
            thread.join();
    }

private:
    bool spawn() {
        std::lock_guard lock(mutex_);
        if (stopping_ || threads_.size() + 1 >= ceiling_)
            return false;
        try {
            threads_.emplace_back([this] { work(); });
            ++idle_;
        } catch (const std::system_error &) {
            return false;  // serve with the threads there are
        }
        return true;
    }

    void work() {
        serve();
        // Whoever finishes first sends the others home.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(stopFd_, &one, sizeof one);
    }

    void serve() {
        const int deviceFd = fuse_session_fd(session_);
        Epoll epoll;
        // Exclusive: a request wakes one idle worker, not all of them.
        if (!epoll.add(deviceFd, EPOLLIN | EPOLLEXCLUSIVE) || !epoll.add(stopFd_, EPOLLIN)) {
            std::perror("pelto: epoll");
            return;
        }
        fuse_buf buf{};
        bool pending = false;  // the device has a request, seen while waiting for one briefly
        while (!fuse_session_exited(session_)) {
            if (!pending && keepOffTheDevice()) {
                std::this_thread::sleep_for(kLookAgainAfter);
                continue;
            }
            if (!pending) {
                epoll_event events[2];
                const int ready = epoll_wait(epoll.fd(), events, 2, -1);
                if (ready < 0) {
                    if (errno == EINTR)
                        continue;
                    break;
                }
                bool stop = false;
                for (int i = 0; i < ready; ++i)
                    stop |= events[i].data.fd == stopFd_;
                if (stop)
                    break;
            }
            const bool watched = pending;  // taken by the watcher: the others keep off
            pending = false;
            const int received = fuse_session_receive_buf(session_, &buf);
            if (received == -EAGAIN || received == -EINTR) {
                if (watched)
                    watcherTookAt_ = 0;
                continue;  // another worker took the request
            }
            if (received == 0) {
                // The kernel ended the session (ENODEV): the requests still being answered
                // have nobody waiting, and the threads answering them are waited for.
                std::call_once(endedOnce_, ended_);
                break;
            }
            if (received < 0)
                break;
            if (idle_.fetch_sub(1) == 1)
                spawn();  // this was the last idle one
            fuse_session_process_buf(session_, &buf);
            ++idle_;
            pending = awaitNextBriefly(deviceFd, watched);
        }
        std::free(buf.mem);
    }

    // A walk sends its next request a few microseconds after the answer to the last: one
    // worker at a time watches for it a little while before sleeping, so that the request
    // finds a thread awake instead of waking one (which costs tens of microseconds, most of
    // all on a virtual machine).
    // watched: this worker took its last request as the watcher, and is done with it.
    bool awaitNextBriefly(int deviceFd, bool watched) {
        const bool another = watching_.exchange(true);
        if (watched)
            watcherTookAt_ = 0;  // only now, with a watcher there again
        if (another)
            return false;
        const auto until = std::chrono::steady_clock::now() + kWatchFor;
        bool ready = false;
        pollfd device{deviceFd, POLLIN, 0};
        while (!ready && std::chrono::steady_clock::now() < until)
            ready = poll(&device, 1, 0) == 1 && (device.revents & POLLIN);
        if (ready)
            watcherTookAt_ = now();  // before the watch ends, so that no one slips in between
        watching_ = false;
        return ready;
    }

    // While a worker watches, or has just taken a request as the watcher, the others keep
    // off the device's wait queue, where each request would wake one of them (a wake-up
    // paid for on the sender's thread, tens of microseconds on a virtual machine) only for
    // it to find the request taken. They look again every kLookAgainAfter, and go back to
    // the device once the watcher's request has taken that long (a slow read), so that
    // other requests do not wait behind it.
    bool keepOffTheDevice() const {
        if (watching_)
            return true;
        const int64_t took = watcherTookAt_;
        return took != 0 && now() - took < kLookAgainAfter.count();
    }
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    static constexpr std::chrono::microseconds kWatchFor{200};
    static constexpr std::chrono::microseconds kLookAgainAfter{1000};
    std::atomic<bool> watching_ = false;
    std::atomic<int64_t> watcherTookAt_ = 0;  // microseconds; 0: the watcher took none

    fuse_session *const session_;
    const int stopFd_;
    const unsigned ceiling_;
    const std::function<void()> &ended_;
    std::once_flag endedOnce_;
    std::atomic<unsigned> idle_ = 1;  // the calling thread
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void runSessionLoop(fuse_session *session, int stopFd, unsigned workers, unsigned ceiling,
                    const std::function<void()> &ended) {
    const int deviceFd = fuse_session_fd(session);
    // Nonblocking, so that a worker woken with the others never blocks in read().
    fcntl(deviceFd, F_SETFL, fcntl(deviceFd, F_GETFL) | O_NONBLOCK);
    Workers(session, stopFd, std::max(ceiling, workers), ended).run(workers);
}
