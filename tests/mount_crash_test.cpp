// What a crash leaves, and where a volume lands: the mount tool killed at any moment of its
// mount, alone or with its whole process group; a watchdog that wakes up long after its
// process died, beside a newer volume at the same path; what memory the watchdog holds; and
// another user swapping the mount point for a symbolic link while root mounts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "PeltoController.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/volume_watch.h"
#include "support/xar_writer.h"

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

}  // namespace
