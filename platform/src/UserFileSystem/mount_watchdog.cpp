#include "mount_watchdog.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace mount_watchdog {

namespace {

constexpr unsigned kMostVolumes = 256;     // two descriptors each in the watchdog, well below its limit
constexpr int kReplyTimeoutMs = 10 * 1000;  // a watchdog that long without an answer is stuck
// While a volume is up the watchdog looks at its process this often: a process that has
// died but keeps a thread (stuck in the kernel, say on a page of its own volume) keeps its
// descriptors, so its end of the socket never closes. Dying that long, it is taken for gone.
constexpr int kLookMs = 1000;
constexpr int kDyingLooks = 3;

enum class Kind : uint32_t { Open, Make, Watch, Forget };

struct Request {
    Kind kind;
    uint32_t slot;
    VolumeIdentity volume;    // Watch
    char name[NAME_MAX + 1];  // Open, with the parent directory's descriptor
    char path[PATH_MAX];      // Open
};

struct Reply {
    int32_t error;  // 0: the descriptor comes with it
};

// One message, and at most one descriptor with it. Sequenced packets keep each whole.
bool sendMessage(int socket, const void *data, size_t size, int fd) {
    iovec part{const_cast<void *>(data), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t sent;
    do {
        sent = sendmsg(socket, &message, MSG_NOSIGNAL);  // never SIGPIPE, should the peer be gone
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

// Bytes received (0 at the end; -1 with EMSGSIZE for a message of the wrong size), and the
// descriptor that came with them in fd (or -1).
ssize_t receiveMessage(int socket, void *data, size_t size, int &fd) {
    fd = -1;
    iovec part{data, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0)
        return received;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        errno = EMSGSIZE;  // not one of ours
        return -1;
    }
    return received;
}

void copyString(char *to, const char *from, size_t size) {
    size_t i = 0;
    for (; i + 1 < size && from[i] != '\0'; ++i)
        to[i] = from[i];
    to[i] = '\0';
}

// --- The watchdog process. Forked from a threaded process, it may only make system calls:
// no allocation, no locks, no stdio.

// Decimal digits of value at `to`, answering the end.
char *putNumber(char *to, unsigned long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *to++ = digits[--count];
    return to;
}

char *putString(char *to, const char *from) {
    while (*from != '\0')
        *to++ = *from++;
    return to;
}

long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000;
}

// The application, pinned: its /proc directory answers for it alone, whatever process the
// kernel gives its number to next.
struct Application {
    int proc = -1;  // /proc/PID
};

Application pin(pid_t pid) {
    Application application;
    char path[32];
    *putNumber(putString(path, "/proc/"), static_cast<unsigned long>(pid)) = '\0';
    application.proc = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (getppid() != pid && application.proc >= 0) {  // gone before it was opened: it may be another's
        close(application.proc);
        application.proc = -1;
    }
    return application;
}

// Whether the process has been told to die, or has died, without having ended: its main
// thread has ended (a zombie), or it exits, dumps a core, or has SIGKILL waiting (which an
// exit or a crash's dump gives each thread) and has not taken it, being stuck.
bool isDying(const Application &application) {
    if (application.proc < 0)
        return false;  // not known: its socket alone tells
    const int fd = openat(application.proc, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;  // ended, and waited for
    char text[1024];
    ssize_t size;
    do {
        size = read(fd, text, sizeof text - 1);
    } while (size < 0 && errno == EINTR);
    close(fd);
    if (size <= 0)
        return true;
    text[size] = '\0';
    // "PID (name) S ...": the name may hold anything, but not past the last ')'.
    const char *at = nullptr;
    for (const char *c = text; *c != '\0'; ++c)
        if (*c == ')')
            at = c;
    if (at == nullptr || at[1] != ' ')
        return false;
    at += 2;
    const char state = *at;
    // Fields 3 on: the state, then 9 the flags, then 31 the thread's pending signals.
    unsigned long flags = 0, pending = 0;
    for (int field = 3; *at != '\0' && field <= 31; ++field) {
        unsigned long value = 0;
        for (; *at >= '0' && *at <= '9'; ++at)
            value = value * 10 + static_cast<unsigned long>(*at - '0');
        if (field == 9)
            flags = value;
        if (field == 31)
            pending = value;
        while (*at != '\0' && *at != ' ')
            ++at;
        if (*at == ' ')
            ++at;
    }
    constexpr unsigned long kExiting = 0x4, kDumpingCore = 0x200;  // PF_EXITING, PF_DUMPCORE
    return state == 'Z' || state == 'X' || (flags & (kExiting | kDumpingCore)) ||
           (pending & (1UL << (SIGKILL - 1)));
}

constexpr char kConnections[] = "/sys/fs/fuse/connections";

// Ends the FUSE connection of the volume whose device this is: its waiting requests fail,
// and so does every one to come, without its server. Through fusectl, mounted if it is not
// (as root; otherwise whoever set up the system mounts it).
void abortConnection(dev_t device) {
    // The kernel's own number for the device names the connection's directory.
    const unsigned long number = (static_cast<unsigned long>(major(device)) << 20) | minor(device);
    char path[sizeof kConnections + 32];
    *putString(putNumber(putString(putString(path, kConnections), "/"), number), "/abort") = '\0';
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        constexpr long kFusectlMagic = 0x65735543;
        struct statfs fs{};
        if (statfs(kConnections, &fs) == 0 && fs.f_type != kFusectlMagic &&
            mount("fusectl", kConnections, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0)
            fd = open(path, O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = write(fd, "1", 1);
    close(fd);
}

struct Watched {
    bool inUse;
    int parent;  // the mount point's directory
    bool made;   // the mount point was made here, and is this directory:
    DirectoryIdentity directory;
    bool armed;  // a volume is, or is about to be, attached there:
    VolumeIdentity volume;
    char name[NAME_MAX + 1];
    char path[PATH_MAX];
};

void makeDirectory(int socket, Watched &watched) {
    Reply reply{0};
    int fd = -1;
    struct stat st{};
    if (mkdirat(watched.parent, watched.name, 0755) != 0) {
        reply.error = errno;
    } else if ((fd = openat(watched.parent, watched.name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)) < 0 ||
               fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        reply.error = EAGAIN;  // replaced at once by someone else: not what was made
    } else {
        watched.made = true;
        watched.directory = {st.st_dev, st.st_ino};
    }
    sendMessage(socket, &reply, sizeof reply, reply.error == 0 ? fd : -1);
    if (fd >= 0)
        close(fd);
}

void forget(Watched &watched) {
    if (watched.inUse)
        close(watched.parent);
    watched = Watched{};
}

// Ends the connection of the volume watched when the mount at its point is that volume, so
// that what waits on it fails, rather than waiting for ever on a server that will never
// answer (a detached volume still serves the descriptors open in it). Surely this process's
// with an id never given again; with the older ids, only while the process lingers, when
// its volume is there unless someone else unmounted it (and a newer one took both its
// numbers since, at the same point).
void endConnection(const Watched &watched, bool lingering) {
    if (!watched.volume.known() || !(watched.volume.unique || lingering))
        return;
    const int root = openat(watched.parent, watched.name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return;
    VolumeIdentity here, parent;
    if (volumeIdentity(root, "", here) && volumeIdentity(watched.parent, "", parent) &&
        here.mountId != parent.mountId && isSameVolume(watched.volume, here))
        abortConnection(here.device);
    close(root);
}

// lingering: the process died without ending, and holds the volume's device open.
void cleanUp(Watched &watched, bool lingering) {
    if (watched.armed) {
        endConnection(watched, lingering);
        // With a never-reused id the volume is surely this process's; with the older ids only
        // one whose server is gone can be, or the one whose connection was ended above
        // (asked whether it is dead before that, it would never answer).
        detachVolume(watched.parent, watched.name, watched.path, watched.volume,
                     !watched.volume.unique && !lingering);
    }
    if (watched.made)
        removeDirectory(watched.parent, watched.name, watched.directory);
}

[[noreturn]] void runWatchdog(int socket, pid_t application) {
    // Out of the application's process group and session first: nothing exists yet that it
    // would have to clean up, since it answers nothing before this.
    setsid();
    prctl(PR_SET_NAME, "pelto-watchdog", 0, 0, 0);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaction(signal, &ignore, nullptr);
    // Of the application's descriptors nothing stays, above all no /dev/fuse: the volumes
    // must lose their server with the application.
    constexpr int kSocket = 3;
    if (socket != kSocket) {
        dup2(socket, kSocket);
        close(socket);
    }
    close_range(kSocket + 1, ~0U, 0);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int standard = 0; standard < kSocket && null >= 0; ++standard)
        dup2(null, standard);
    if (null > kSocket)
        close(null);
    [[maybe_unused]] const int changed = chdir("/");  // keeps no volume busy as its working directory
    const Application pinned = pin(application);

    void *memory = mmap(nullptr, sizeof(Watched) * kMostVolumes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        _exit(1);
    Watched *table = static_cast<Watched *>(memory);  // zero pages: every entry unused

    bool lingering = false;
    long nextLook = 0;
    int dyingLooks = 0;
    for (;;) {
        // The process is looked at only while it has a volume up: otherwise the watchdog
        // sleeps until a message comes.
        bool armed = false;
        for (unsigned slot = 0; slot < kMostVolumes && !armed; ++slot)
            armed = table[slot].armed;
        int timeout = -1;
        if (!armed) {
            nextLook = 0;
            dyingLooks = 0;
        } else {
            const long now = monotonicMs();
            if (nextLook == 0)
                nextLook = now + kLookMs;
            if (now >= nextLook) {
                nextLook = now + kLookMs;
                dyingLooks = isDying(pinned) ? dyingLooks + 1 : 0;
                if (dyingLooks >= kDyingLooks) {
                    lingering = true;
                    break;
                }
            }
            timeout = static_cast<int>(nextLook - now);
        }
        pollfd ready{kSocket, POLLIN, 0};
        const int count = poll(&ready, 1, timeout);
        if (count == 0 || (count < 0 && errno == EINTR))
            continue;

        Request request;
        int fd = -1;
        const ssize_t received = receiveMessage(kSocket, &request, sizeof request, fd);
        if (received == 0 || (received < 0 && errno != EMSGSIZE))
            break;  // the application has gone (or, never seen, the socket failed)
        if (received != static_cast<ssize_t>(sizeof request) || request.slot >= kMostVolumes) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        Watched &watched = table[request.slot];
        switch (request.kind) {
        case Kind::Open:
            forget(watched);
            if (fd < 0)
                break;
            watched.inUse = true;
            watched.parent = fd;
            fd = -1;
            copyString(watched.name, request.name, sizeof watched.name);
            copyString(watched.path, request.path, sizeof watched.path);
            break;
        case Kind::Make:
            if (watched.inUse) {
                makeDirectory(kSocket, watched);
            } else {
                const Reply refused{EBADF};
                sendMessage(kSocket, &refused, sizeof refused, -1);
            }
            break;
        case Kind::Watch:
            watched.armed = watched.inUse;
            watched.volume = request.volume;
            break;
        case Kind::Forget:
            forget(watched);
            break;
        }
        if (fd >= 0)
            close(fd);
    }
    for (unsigned slot = 0; slot < kMostVolumes; ++slot)
        if (table[slot].inUse)
            cleanUp(table[slot], lingering);
    _exit(0);
}

// --- The application's side.

class Watchdog {
public:
    static Watchdog &shared() {
        static Watchdog watchdog;
        return watchdog;
    }

    bool open(int parentFd, const std::string &name, const std::string &path, uint32_t &slot,
              uint64_t &generation, std::string &error) {
        if (name.size() > NAME_MAX || path.size() >= PATH_MAX) {
            error = "its name is too long";
            return false;
        }
        std::lock_guard lock(mutex_);
        if (socket_ < 0 && !start(error))
            return false;
        unsigned free = 0;
        while (free < kMostVolumes && used_[free])
            ++free;
        if (free == kMostVolumes) {
            error = "too many volumes";
            return false;
        }
        Request request{};
        request.kind = Kind::Open;
        request.slot = free;
        copyString(request.name, name.c_str(), sizeof request.name);
        copyString(request.path, path.c_str(), sizeof request.path);
        if (!sendLocked(request, parentFd)) {
            error = "no watchdog to unmount it, should this process die";
            return false;
        }
        used_[free] = true;
        slot = free;
        generation = generation_;
        return true;
    }

    bool ensureStarted() {
        std::lock_guard lock(mutex_);
        std::string error;
        return socket_ >= 0 || start(error);
    }

    int make(uint32_t slot, uint64_t generation) {
        std::lock_guard lock(mutex_);
        Request request{};
        request.kind = Kind::Make;
        request.slot = slot;
        Reply reply{};
        int fd = -1;
        pollfd ready{socket_, POLLIN, 0};
        if (generation != generation_ || !sendLocked(request, -1) || poll(&ready, 1, kReplyTimeoutMs) != 1 ||
            receiveMessage(socket_, &reply, sizeof reply, fd) != static_cast<ssize_t>(sizeof reply)) {
            if (fd >= 0)
                close(fd);
            lost();
            errno = EPIPE;
            return -1;
        }
        if (reply.error != 0) {
            if (fd >= 0)
                close(fd);
            errno = reply.error;
            return -1;
        }
        return fd;
    }

    void send(Kind kind, uint32_t slot, uint64_t generation, const VolumeIdentity &volume = {}) {
        std::lock_guard lock(mutex_);
        if (generation != generation_)
            return;  // registered with a watchdog that is gone
        Request request{};
        request.kind = kind;
        request.slot = slot;
        request.volume = volume;
        sendLocked(request, -1);
        if (kind == Kind::Forget)
            used_[slot] = false;
    }

private:
    bool start(std::string &error) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            error = std::string("no watchdog: ") + strerror(errno);
            return false;
        }
        // Forked with the termination signals blocked, on whichever thread starts it, so
        // that none reaches the watchdog before it ignores them.
        sigset_t blocked, previous;
        sigemptyset(&blocked);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&blocked, signal);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        const pid_t application = getpid();
        const pid_t pid = fork();
        if (pid == 0)
            runWatchdog(ends[1], application);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        close(ends[1]);
        if (pid < 0) {
            error = std::string("no watchdog: ") + strerror(errno);
            close(ends[0]);
            return false;
        }
        socket_ = ends[0];  // open until the process ends: its closing is the watchdog's signal
        pid_ = pid;
        ++generation_;
        used_.reset();
        return true;
    }

    bool sendLocked(const Request &request, int fd) {
        if (socket_ >= 0 && sendMessage(socket_, &request, sizeof request, fd))
            return true;
        lost();
        return false;
    }

    // The watchdog died (someone killed it): the next mount starts another.
    void lost() {
        if (socket_ < 0)
            return;
        close(socket_);
        socket_ = -1;
        waitpid(pid_, nullptr, WNOHANG);
    }

    std::mutex mutex_;
    int socket_ = -1;
    pid_t pid_ = -1;
    uint64_t generation_ = 0;
    std::bitset<kMostVolumes> used_;
};

}  // namespace

bool start() { return Watchdog::shared().ensureStarted(); }

Registration::~Registration() {
    if (isOpen_)
        Watchdog::shared().send(Kind::Forget, slot_, generation_);
}

bool Registration::open(int parentFd, const std::string &name, const std::string &path, std::string &error) {
    isOpen_ = Watchdog::shared().open(parentFd, name, path, slot_, generation_, error);
    return isOpen_;
}

int Registration::makeDirectory() {
    if (!isOpen_) {
        errno = EPIPE;
        return -1;
    }
    return Watchdog::shared().make(slot_, generation_);
}

void Registration::watchVolume(const VolumeIdentity &volume) {
    if (isOpen_)
        Watchdog::shared().send(Kind::Watch, slot_, generation_, volume);
}

}  // namespace mount_watchdog
