// What a crash leaves, and where a volume lands: the mount tool killed at any moment of its
// mount, alone or with its whole process group; a watchdog that wakes up long after its
// process died, beside a newer volume at the same path; a tool killed or crashed while a
// thread of its own is stuck for good, with reads and closes of its volume waiting on it, and
// a volume whose device outlives its tool; what memory the watchdog holds; another user
// swapping the mount point for a symbolic link while root mounts; and a rename of the mount
// point under way as a volume is attached to it.
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeltoController.h"
#include "fuse_mount.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/volume_watch.h"
#include "support/xar_writer.h"
#include "volume_identity.h"

namespace fs = std::filesystem;
using namespace testing_xar;

namespace {

// Nothing of the volume is left at the path: no mount, live or dead, and no entry.
bool nothingLeftAt(const std::string &path) {
    return runMainLoopUntil(
        [&] {
            std::error_code error;
            return !mountAt(path) && !fs::exists(fs::symlink_status(path, error));
        },
        20);
}

bool isAlive(pid_t pid) {
    const auto state = processState(pid);
    return state && state->state != 'Z';
}

class MountCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        archive_ = dir_.write("crash.xar", writer_.build(fileXml("f", "file", writer_.data("crash\n"))));
    }

    // Starts the mount tool, leading a process group of its own as a shell's job would.
    std::unique_ptr<Process> startTool() {
        return std::make_unique<Process>(std::vector<std::string>{PELTO_MOUNT_TOOL, archive_}, dir_.path(),
                                         std::map<std::string, std::string>{}, true);
    }
    static bool waitUntilMounted(Process &tool) {
        return runMainLoopUntil([&] { return tool.output().ends_with("\n"); }, 20);
    }

    const std::string volume_ = "/Volumes/pelto_crash.xar";
    TempDir dir_;
    XarWriter writer_;
    std::string archive_;
};

TEST_F(MountCrashTest, KillsAtRandomMomentsOfMountingLeaveNoVolumeAndNoDirectory) {
    // How long a mount takes here, to spread the kills over all of it.
    const auto started = std::chrono::steady_clock::now();
    auto first = startTool();
    ASSERT_TRUE(waitUntilMounted(*first)) << first->errors();
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    first->signal(SIGKILL);
    first->wait();
    ASSERT_TRUE(nothingLeftAt(volume_));

    std::mt19937 random(611);
    std::uniform_int_distribution<long> delay(0, span.count() * 3 / 2);
    constexpr int kKills = 100;
    int afterMount = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        // Every other kill takes the whole process group, as a terminal's or a session's does.
        const bool wholeGroup = kill % 2 == 1;
        SCOPED_TRACE("kill " + std::to_string(kill) + (wholeGroup ? " of the process group" : " of the process"));
        auto tool = startTool();
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        if (wholeGroup)
            tool->signalGroup(SIGKILL);
        else
            tool->signal(SIGKILL);
        EXPECT_EQ(tool->wait(), -1) << tool->errors();
        afterMount += !tool->output().empty();
        ASSERT_TRUE(nothingLeftAt(volume_)) << "a volume or its directory outlived the tool";
    }
    std::printf("%d of %d kills came after the volume was up\n", afterMount, kKills);
}

TEST_F(MountCrashTest, AKillOfTheWholeProcessGroupLeavesNoVolume) {
    auto tool = startTool();
    ASSERT_TRUE(waitUntilMounted(*tool)) << tool->errors();
    ASSERT_TRUE(mountAt(volume_));
    const auto watchdog = watchdogOf(tool->pid());
    ASSERT_TRUE(watchdog);
    EXPECT_NE(getpgid(*watchdog), tool->pid()) << "the watchdog is out of the tool's process group";
    EXPECT_NE(getsid(*watchdog), getsid(tool->pid())) << "and out of its session";

    tool->signalGroup(SIGKILL);
    EXPECT_EQ(tool->wait(), -1);
    EXPECT_TRUE(nothingLeftAt(volume_)) << "the volume or its directory outlived the tool";
    EXPECT_TRUE(runMainLoopUntil([&] { return !isAlive(*watchdog); }, 20)) << "the watchdog ends once it is done";
}

TEST_F(MountCrashTest, AStaleWatchdogLeavesANewerVolumeAtTheSamePathAlone) {
    auto first = startTool();
    ASSERT_TRUE(waitUntilMounted(*first)) << first->errors();
    const auto watchdog = watchdogOf(first->pid());
    ASSERT_TRUE(watchdog);
    ASSERT_EQ(kill(*watchdog, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{*watchdog};
    first->signalGroup(SIGKILL);
    first->wait();
    struct statfs fs{};
    EXPECT_EQ(statfs(volume_.c_str(), &fs), -1);
    EXPECT_EQ(errno, ENOTCONN) << "with its watchdog stopped the dead volume stays";

    // The newer tool clears the dead volume and mounts its own at the same path; then the
    // old watchdog wakes up to the death of its process.
    auto second = startTool();
    ASSERT_TRUE(waitUntilMounted(*second)) << second->errors();
    struct stat before{}, after{};
    ASSERT_EQ(stat(volume_.c_str(), &before), 0);
    kill(*watchdog, SIGCONT);
    EXPECT_TRUE(runMainLoopUntil([&] { return !isAlive(*watchdog); }, 20));

    EXPECT_EQ(readFile(volume_ + "/f"), "crash\n") << "the newer volume still serves";
    ASSERT_EQ(stat(volume_.c_str(), &after), 0);
    EXPECT_EQ(after.st_dev, before.st_dev) << "and is the same volume";
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(), 0) << second->errors();
    EXPECT_FALSE(mountAt(volume_));
}

// A file served by a FUSE volume of the test's own, whose reads the test can hold: each one
// held is taken from the kernel and not answered until release(). Read straight through
// (direct_io), so that every read of the file reaches it.
class HeldSource {
public:
    HeldSource(const fs::path &point, std::string contents) : point_(point), contents_(std::move(contents)) {
        fs::create_directories(point_);
        static const fuse_lowlevel_ops operations = [] {
            fuse_lowlevel_ops ops{};
            ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char *name) {
                auto &self = *static_cast<HeldSource *>(fuse_req_userdata(req));
                if (parent != FUSE_ROOT_ID || std::strcmp(name, kName) != 0) {
                    fuse_reply_err(req, ENOENT);
                    return;
                }
                fuse_entry_param entry{};
                entry.ino = kFile;
                entry.attr = self.attributes(kFile);
                entry.attr_timeout = entry.entry_timeout = 3600;
                fuse_reply_entry(req, &entry);
            };
            ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
                const struct stat st = static_cast<HeldSource *>(fuse_req_userdata(req))->attributes(ino);
                fuse_reply_attr(req, &st, 3600);
            };
            ops.open = [](fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
                fi->direct_io = 1;
                fuse_reply_open(req, fi);
            };
            ops.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *) {
                static_cast<HeldSource *>(fuse_req_userdata(req))->read(req, size, offset);
            };
            return ops;
        }();
        char name[] = "held-source";
        char *argv[] = {name, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        session_ = fuse_session_new(&args, &operations, sizeof operations, this);
        fuse_opt_free_args(&args);  // what the session added to them
        if (session_ && fuse_session_mount(session_, point_.c_str()) == 0)
            loop_ = std::thread([this] { fuse_session_loop(session_); });
    }
    ~HeldSource() {
        release();
        if (loop_.joinable()) {
            fuse_session_exit(session_);
            // The loop's read ends with the volume; its device is closed only once it has.
            umount2(point_.c_str(), MNT_DETACH);
            loop_.join();
            fuse_session_unmount(session_);
        }
        if (session_)
            fuse_session_destroy(session_);
    }
    HeldSource(const HeldSource &) = delete;
    HeldSource &operator=(const HeldSource &) = delete;

    bool serving() const { return loop_.joinable(); }
    fs::path file() const { return point_ / kName; }
    // Reads from now on are held.
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Whether a thread waits in the kernel for the answer to a read held: once a read has
    // been taken, no signal ends that wait.
    bool aReaderWaits() {
        std::lock_guard lock(mutex_);
        for (pid_t thread : readers_) {
            std::ifstream wchan("/proc/" + std::to_string(thread) + "/wchan");
            std::string where;
            // Where the kernel has the thread wait (its callers, where it is inlined).
            if (std::getline(wchan, where) &&
                (where == "request_wait_answer" || where.ends_with("fuse_simple_request")))
                return true;
        }
        return false;
    }
    // Fails the held reads and serves the ones to come.
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        for (fuse_req_t req : held_)
            fuse_reply_err(req, EIO);
        held_.clear();
    }

private:
    static constexpr const char *kName = "inner.xar";
    static constexpr fuse_ino_t kFile = 2;

    struct stat attributes(fuse_ino_t ino) const {
        struct stat st{};
        st.st_ino = ino;
        st.st_mode = ino == kFile ? S_IFREG | 0444 : S_IFDIR | 0755;
        st.st_nlink = ino == kFile ? 1 : 2;
        st.st_size = ino == kFile ? static_cast<off_t>(contents_.size()) : 0;
        return st;
    }
    void read(fuse_req_t req, size_t size, off_t offset) {
        std::lock_guard lock(mutex_);
        if (holding_) {
            held_.push_back(req);
            readers_.push_back(fuse_req_ctx(req)->pid);
            return;
        }
        const size_t at = std::min(contents_.size(), static_cast<size_t>(offset));
        fuse_reply_buf(req, contents_.data() + at, std::min(size, contents_.size() - at));
    }

    fs::path point_;
    std::string contents_;
    fuse_session *session_ = nullptr;
    std::thread loop_;
    std::mutex mutex_;
    bool holding_ = false;
    std::vector<fuse_req_t> held_;
    std::vector<pid_t> readers_;  // the threads that sent them
};

// A system call made in a child, and what it answered, read back through a pipe. The child
// is forked from a threaded process: it makes system calls only.
class CallInChild {
public:
    struct Outcome {
        long result;
        int error;
    };
    template <typename Call>
    explicit CallInChild(Call call) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            errno = 0;
            const Outcome outcome{call(), errno};
            [[maybe_unused]] const ssize_t written = write(ends[1], &outcome, sizeof outcome);
            _exit(0);
        }
        close(ends[1]);
        pipe_ = ends[0];
    }
    ~CallInChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (pipe_ >= 0)
            close(pipe_);
    }
    CallInChild(const CallInChild &) = delete;
    CallInChild &operator=(const CallInChild &) = delete;

    pid_t pid() const { return pid_; }
    // The call's outcome, once it has come back.
    std::optional<Outcome> outcome() {
        if (!outcome_ && pipe_ >= 0) {
            pollfd ready{pipe_, POLLIN, 0};
            Outcome got{};
            if (poll(&ready, 1, 0) == 1 && ::read(pipe_, &got, sizeof got) == sizeof got)
                outcome_ = got;
        }
        return outcome_;
    }

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
    std::optional<Outcome> outcome_;
};

// Threads of a process that has not been waited for: none once it has ended.
size_t threadsOf(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

// Whether the process has died (its main thread has ended, or dumps a core and waits for the
// others to end) while some other thread of it has not ended.
bool diedAndLingers(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
        return false;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = '?';
    std::string skipped;
    unsigned long flags = 0;
    fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;  // fields 3 to 9
    constexpr unsigned long kDumpingCore = 0x200;  // PF_DUMPCORE
    return (state == 'Z' || (flags & kDumpingCore)) && threadsOf(pid) > 1;
}

// The tool dies (killed, or a crash) while a thread of its own waits for good, here on a
// read of the archive that the archive's volume never answers (in the field, on a page of
// the tool's own volume): the process lingers with that thread and its descriptor of the
// volume's device, and what the volume was asked is never answered. A reader inside a read
// at the death gets an error, a reader closing the file afterwards (a close waits for its
// answer without a signal ending the wait) returns, and the volume goes.
TEST_F(MountCrashTest, AToolLingeringAfterItsDeathLeavesNoVolumeAndNoReaderWaiting) {
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761U) >> 24);
    const std::string inner = writer_.build(fileXml("big", "file", writer_.data(big)));
    const std::string volume = "/Volumes/pelto_inner.xar";
    for (const int death : {SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(std::string("the tool dies of ") + strsignal(death));
        HeldSource source(dir_.path() / ("source-" + std::to_string(death)), inner);
        ASSERT_TRUE(source.serving());
        archive_ = source.file().string();
        auto tool = startTool();
        ASSERT_TRUE(waitUntilMounted(*tool)) << tool->errors();
        ASSERT_TRUE(mountAt(volume));
        const int file = open((volume + "/big").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0) << strerror(errno);
        std::optional<CallInChild> reader, closer;
        // First of all at the end, whatever failed: the tool's stuck thread gets its answer,
        // the tool ends, and whatever waited on its volume with it.
        struct Release {
            HeldSource &source;
            int file;
            ~Release() {
                source.release();
                close(file);
            }
        } release{source, file};

        source.hold();
        reader.emplace([file] {
            static char buffer[64 * 1024];
            return static_cast<long>(pread(file, buffer, sizeof buffer, 6 << 20));
        });
        // Some read of the archive for the reader is made by a thread that waits for it (and
        // others wait for that thread).
        ASSERT_TRUE(runMainLoopUntil([&] { return source.aReaderWaits(); }, 20)) << "no thread of the tool waits on a read held";
        tool->signal(death);
        ASSERT_TRUE(runMainLoopUntil([&] { return diedAndLingers(tool->pid()); }, 20))
            << "the tool lingers with its stuck thread";
        closer.emplace([file] { return static_cast<long>(close(file)); });

        EXPECT_TRUE(runMainLoopUntil([&] { return reader->outcome() && closer->outcome() && !mountAt(volume); }, 30));
        EXPECT_TRUE(reader->outcome()) << "the reader still waits";
        if (reader->outcome()) {
            EXPECT_EQ(reader->outcome()->result, -1) << "a read the tool never answered fails";
            EXPECT_NE(reader->outcome()->error, 0);
        }
        EXPECT_TRUE(closer->outcome()) << "the closer still waits";
        EXPECT_TRUE(nothingLeftAt(volume)) << "the volume or its directory outlived the tool";
        EXPECT_TRUE(diedAndLingers(tool->pid())) << "while the tool's stuck thread still waits";
    }
}

// A copy of one of the process's descriptors of /dev/fuse, or -1.
int copyOfFuseDevice(pid_t pid) {
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return -1;
    int copy = -1;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code unread;
        if (fs::read_symlink(it->path(), unread) == "/dev/fuse") {
            copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, std::stoi(it->path().filename()), 0));
            break;
        }
    }
    close(process);
    return copy;
}

// Whether each thread of pid is stopped by a signal ('T' in its stat, after the name).
bool everyThreadStopped(pid_t pid) {
    std::error_code error;
    bool any = false;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // gone meanwhile
        const size_t name = line.rfind(')');
        if (name == std::string::npos || name + 2 >= line.size() || line[name + 2] != 'T') return false;
        any = true;
    }
    return any;
}

// The tool killed while stopped, with a read waiting in its volume's queue, ends; but while
// another process holds the volume's device open (here the test, with a copy of the tool's
// descriptor) its connection lives on without a server. The watchdog ends it: the read
// fails, rather than waiting on after the volume is detached.
TEST_F(MountCrashTest, AReadWaitingOnAVolumeWhoseDeviceOutlivesTheToolFails) {
    archive_ = dir_.write("outlived.xar", writer_.build(fileXml("f", "file", writer_.data("outlived\n"))));
    const std::string volume = "/Volumes/pelto_outlived.xar";
    auto tool = startTool();
    ASSERT_TRUE(waitUntilMounted(*tool)) << tool->errors();
    struct CloseAtTheEnd {
        int fd;
        ~CloseAtTheEnd() { close(fd); }
    } file{open((volume + "/f").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0) << strerror(errno);

    tool->signal(SIGSTOP);
    // A serving thread may still answer a read until every thread has stopped.
    ASSERT_TRUE(runMainLoopUntil([&] { return everyThreadStopped(tool->pid()); }, 20)) << "the tool never stopped";
    CallInChild reader([fd = file.fd] {
        static char buffer[4096];
        return static_cast<long>(pread(fd, buffer, sizeof buffer, 0));
    });
    // Taken once the reader is forked, so that the test's copy is the only one. First of all
    // at the end, whatever failed: with the tool and the copy gone the connection ends, and
    // so does whatever waits on it (a close of the file at the latest: the reader's at its
    // end, the test's own).
    struct EndTheConnection {
        pid_t tool;
        int device;
        ~EndTheConnection() {
            kill(tool, SIGKILL);
            if (device >= 0)
                close(device);
        }
    } ending{tool->pid(), copyOfFuseDevice(tool->pid())};
    ASSERT_GE(ending.device, 0) << "no copy of the tool's device: " << strerror(errno);
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            std::ifstream wchan("/proc/" + std::to_string(reader.pid()) + "/wchan");
            std::string where;
            return std::getline(wchan, where) && where != "0" && !where.empty();
        },
        20))
        << "the reader never waited";
    tool->signal(SIGKILL);
    EXPECT_EQ(tool->wait(), -1);

    EXPECT_TRUE(runMainLoopUntil([&] { return reader.outcome() && !mountAt(volume); }, 30));
    ASSERT_TRUE(reader.outcome()) << "the reader still waits";
    EXPECT_EQ(reader.outcome()->result, -1) << "a read nobody will answer fails";
    EXPECT_TRUE(nothingLeftAt(volume)) << "the volume or its directory outlived the tool";
}

// A forked watchdog shares every page its process had at the fork, and keeps each one the
// process writes afterwards: forked once the index was built, it would hold about as much
// memory as the index, for as long as the volume is up.
TEST_F(MountCrashTest, TheWatchdogHoldsNoneOfTheIndex) {
    archive_ = dir_.write("crash.xar", writer_.build(manyEntriesXml(50, 1000)));
    auto tool = startTool();
    ASSERT_TRUE(waitUntilMounted(*tool)) << tool->errors();
    const auto watchdog = watchdogOf(tool->pid());
    ASSERT_TRUE(watchdog);
    const long toolKiB = residentKiB(tool->pid()), watchdogKiB = residentKiB(*watchdog);
    EXPECT_GT(toolKiB, 0);
    // A sanitizer's runtime, there before any archive is read, takes the watchdog some MiB.
    EXPECT_LT(watchdogKiB * 3, toolKiB) << "the watchdog holds " << watchdogKiB << " KiB beside the tool's "
                                        << toolKiB << " KiB";
    tool->signal(SIGTERM);
    EXPECT_EQ(tool->wait(), 0) << tool->errors();
}

// Another user, in a child of the test: whenever the mount point is a directory, waits a
// moment of up to two milliseconds (so that it strikes at every step of a mount, and now and
// then too late), renames it aside or removes it, and puts a symbolic link to `target` in
// its place.
class MountPointSwapper {
public:
    MountPointSwapper(const std::string &point, const std::string &aside, const std::string &target) {
        void *shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        swaps_ = static_cast<int *>(shared);
        pid_ = fork();
        if (pid_ != 0)
            return;
        // The child makes system calls only: it is forked from a threaded process.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        uint32_t random = 611;
        for (bool removing = false;; removing = !removing) {
            struct stat st{};
            if (lstat(point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            random = random * 1103515245 + 12345;
            usleep((random >> 8) % 2000);
            if ((removing ? rmdir(point.c_str()) : rename(point.c_str(), aside.c_str())) == 0 &&
                symlink(target.c_str(), point.c_str()) == 0)
                std::atomic_ref<int>(*swaps_).fetch_add(1);
        }
    }
    ~MountPointSwapper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        munmap(swaps_, sizeof(int));
    }
    MountPointSwapper(const MountPointSwapper &) = delete;
    MountPointSwapper &operator=(const MountPointSwapper &) = delete;

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    int swaps() const { return std::atomic_ref<int>(*swaps_).load(); }

private:
    pid_t pid_ = -1;
    int *swaps_ = nullptr;
};

TEST_F(MountCrashTest, AnotherUserSwappingTheMountPointForALinkNeverMovesTheVolume) {
    // A /Volumes that anyone may write to, without the sticky bit: any user may rename or
    // remove root's mount point there.
    ASSERT_EQ(chmod("/Volumes", 0777), 0);
    struct RestoreVolumes {
        ~RestoreVolumes() { chmod("/Volumes", 01777); }
    } restore;
    const fs::path trap = dir_.path() / "trap";
    fs::create_directories(trap);
    const std::string point = "/Volumes/pelto_swap.xar", aside = "/Volumes/aside";
    const std::string archive = dir_.write("swap.xar", writer_.build(fileXml("f", "file", writer_.data("swap\n"))));

    MountPointSwapper swapper(point, aside, trap.string());
    constexpr int kAttempts = 150;
    std::map<std::string, int> outcomes;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        VolumeWatch watch;
        auto controller = PeltoController::fromXARFile(archive);
        controller->mount();
        const bool mounted = watch.waitForMount();
        ++outcomes[mounted ? "mounted" : watch.error.substr(watch.error.find(": ") + 2)];
        EXPECT_FALSE(mountAt(trap.string())) << "the volume followed the link";
        for (const MountEntry &entry : allMounts()) {
            if (entry.type == "fuse.pelto") {
                EXPECT_EQ(entry.point, point) << "a volume landed elsewhere";
            }
        }
        if (mounted) {
            EXPECT_EQ(readFile(point + "/f"), "swap\n");
        }
        controller->unmount();
        if (mounted) {
            EXPECT_TRUE(watch.waitForUnmount());
        }
        // Root clears what the other user left for the next attempt.
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(point, error)))
            fs::remove(point, error);
        fs::remove(aside, error);
    }
    EXPECT_TRUE(fs::is_empty(trap));
    EXPECT_TRUE(swapper.running()) << "the other user ran throughout";
    EXPECT_GT(swapper.swaps(), 0) << "the other user never caught the mount point";
    std::printf("%d swaps in %d attempts:", swapper.swaps(), kAttempts);
    for (const auto &[outcome, count] : outcomes)
        std::printf(" %s %d;", outcome.c_str(), count);
    std::printf("\n");
}

// A rename of the mount point makes sure that it is no mount point before it locks anything
// a mount waits for: one that started just before a volume was attached moves the volume
// with the directory, after a look by name right after the attach found it in place. This
// races tmpfs volumes, quicker to make than FUSE ones, against renames, many times over, so
// that some renames fall into that moment.
TEST_F(MountCrashTest, ARenameUnderWayWhenTheVolumeIsAttachedIsOverBeforeTheMountPointIsChecked) {
    const fs::path parentPath = dir_.path() / "renames";
    fs::create_directories(parentPath);
    const UniqueFd parent(open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent);
    const std::string point = (parentPath / "point").string(), aside = (parentPath / "aside").string();

    // The renamer waits for the next round, idles a random moment, and tries its rename.
    std::atomic<int> round{0}, renamed{-1};
    std::atomic<unsigned> renameDelay{0};
    std::atomic<bool> stop{false};
    auto idle = [](unsigned spins) {
        for (unsigned i = 0; i < spins; ++i)
            asm volatile("" ::: "memory");  // not taken away as a loop that does nothing
    };
    std::thread renamer([&] {
        for (int done = 0;; ++done) {
            while (round.load() == done && !stop.load()) {
            }
            if (stop.load())
                return;
            idle(renameDelay.load());
            [[maybe_unused]] const int result = rename(point.c_str(), aside.c_str());
            renamed.store(done + 1);
        }
    });

    constexpr int kRounds = 20000;
    std::mt19937 random(611);
    int attached = 0, movedAfterTheCheck = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0) << strerror(errno);
        const UniqueFd directory(open(point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const UniqueFd context(static_cast<int>(syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC)));
        ASSERT_TRUE(directory && context);
        ASSERT_EQ(syscall(SYS_fsconfig, context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0), 0);
        const UniqueFd mount(static_cast<int>(syscall(SYS_fsmount, context.get(), FSMOUNT_CLOEXEC, 0)));
        VolumeIdentity ours;
        ASSERT_TRUE(mount && volumeIdentity(mount.get(), "", ours));

        renameDelay.store(random() % 4000);
        const unsigned attachDelay = random() % 4000;
        round.store(i + 1);
        idle(attachDelay);
        bool inPlace = false;
        if (attachVolume(mount.get(), directory.get())) {
            ++attached;
            awaitRenamesIn(parent.get());
            VolumeIdentity there;
            inPlace = volumeIdentity(parent.get(), "point", there) && isSameVolume(ours, there);
        }
        while (renamed.load() != i + 1) {
        }
        const std::string self = "/proc/self/fd/" + std::to_string(mount.get());
        if (inPlace && fs::read_symlink(self) != point)
            ++movedAfterTheCheck;
        umount2(self.c_str(), MNT_DETACH);
        rmdir(point.c_str());
        rmdir(aside.c_str());
    }
    stop.store(true);
    renamer.join();
    EXPECT_GT(attached, 0);
    EXPECT_EQ(movedAfterTheCheck, 0) << "volumes found in place moved with the directory afterwards";
}

}  // namespace
