// Mounting volumes in tests: waiting on the main loop for the host's notifications, and
// looking at what the kernel has mounted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Foundation/NSNotificationCenter.h>

namespace testing_xar {

// Records the host's notifications, from any sender, while it lives.
class VolumeWatch {
public:
    VolumeWatch();
    ~VolumeWatch();
    VolumeWatch(const VolumeWatch &) = delete;
    VolumeWatch &operator=(const VolumeWatch &) = delete;

    // Runs the main loop until count volumes are mounted (true) or a mount failed (false).
    bool waitForMount(double seconds = 20, int count = 1);
    bool waitForUnmount(double seconds = 20);

    int mounts = 0;
    int unmounts = 0;
    int failures = 0;
    std::string mountPath;
    std::string error;
    bool allOnMainThread = true;

private:
    void didMount(const NSNotification &note);
    void didUnmount(const NSNotification &note);
    void mountFailed(const NSNotification &note);
    void noteThread();

    std::thread::id mainThread_ = std::this_thread::get_id();
};

// Runs the default main context until the condition holds or the time is up.
bool runMainLoopUntil(const std::function<bool()> &condition, double seconds);
// The filesystem source ("fsname") and options of the mount at the path, if there is one.
struct MountEntry {
    std::string source;
    std::string type;
    std::string mountOptions;
    std::string superOptions;
    std::string point;
};
std::optional<MountEntry> mountAt(const std::string &path);
// Every mount this process sees, bottom first.
std::vector<MountEntry> allMounts();
// Whether volume tests can run; skip (or fail, where CI requires them) when not.
bool fuseUnavailable(std::string &why);

}  // namespace testing_xar

#define SKIP_WITHOUT_FUSE()                                                          \
    do {                                                                             \
        std::string why;                                                             \
        if (::testing_xar::fuseUnavailable(why)) {                                   \
            if (std::getenv("PELTO_REQUIRE_FUSE"))                                   \
                FAIL() << why << " (PELTO_REQUIRE_FUSE is set)";                     \
            GTEST_SKIP() << why;                                                     \
        }                                                                            \
    } while (0)
