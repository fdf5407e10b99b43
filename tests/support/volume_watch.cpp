/*
 * Counts mount notifications while pumping the GLib main context, and parses /proc/self/mountinfo
 * to tell what is mounted. The observers change the public counters, and the wait methods run the
 * loop until those counters satisfy a condition or the time is up.
 */
#include "volume_watch.h"

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <UserFileSystem/GMUserFileSystem.h>

namespace testing_xar {

VolumeWatch::VolumeWatch() {
    auto &center = NSNotificationCenter::defaultCenter();
    center.addObserver(this, &VolumeWatch::didMount, std::string(kGMUserFileSystemDidMount), nullptr);
    center.addObserver(this, &VolumeWatch::didUnmount, std::string(kGMUserFileSystemDidUnmount), nullptr);
    center.addObserver(this, &VolumeWatch::mountFailed, std::string(kGMUserFileSystemMountFailed), nullptr);
}

// The center was given this object's address, so it must be removed before the object goes.
VolumeWatch::~VolumeWatch() { NSNotificationCenter::defaultCenter().removeObserver(this); }

// One call from another thread leaves the flag false for good. The main thread here is the one
// that constructed the watch.
void VolumeWatch::noteThread() { allOnMainThread &= std::this_thread::get_id() == mainThread_; }

void VolumeWatch::didMount(const NSNotification &note) {
    noteThread();
    ++mounts;
    mountPath = note.userInfo.at(std::string(kGMUserFileSystemMountPathKey));
}

void VolumeWatch::didUnmount(const NSNotification &) {
    noteThread();
    ++unmounts;
}

void VolumeWatch::mountFailed(const NSNotification &note) {
    noteThread();
    ++failures;
    error = note.userInfo.at(std::string(kGMUserFileSystemErrorKey));
}

bool VolumeWatch::waitForMount(double seconds, int count) {
    // Only failures that come after this point end the wait, while count is a total since
    // construction: to await a second volume, pass 2.
    const int failuresBefore = failures;
    runMainLoopUntil([&] { return mounts >= count || failures > failuresBefore; }, seconds);
    return mounts >= count;
}

bool VolumeWatch::waitForUnmount(double seconds) {
    return runMainLoopUntil([&] { return unmounts > 0; }, seconds);
}

bool runMainLoopUntil(const std::function<bool()> &condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The iteration does not block, so the deadline is looked at again even when no event
        // comes; the short sleep avoids spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            // Three octal digits make one byte: "\040" becomes 32, a blank.
            out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

std::vector<MountEntry> allMounts() {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::vector<MountEntry> mounts;
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        // A varying number of optional fields stands before the "-", so the later fields are found
        // from it. In "36 35 0:31 / /mnt rw shared:1 - fuse src rw" dash is 7, the type is word 8
        // and the source word 9. Without a "-", dash equals the word count and the line is
        // skipped.
        size_t dash = 0;
        while (dash < words.size() && words[dash] != "-")
            ++dash;
        if (dash + 2 >= words.size() || words.size() < 6)
            continue;
        mounts.push_back(MountEntry{unescapeMountField(words[dash + 2]), words[dash + 1], words[5],
                                    dash + 3 < words.size() ? words[dash + 3] : "", unescapeMountField(words[4])});
    }
    return mounts;
}

std::optional<MountEntry> mountAt(const std::string &path) {
    std::optional<MountEntry> found;
    for (MountEntry &entry : allMounts())
        if (entry.point == path)
            found = std::move(entry);
    return found;  // the last one is the one on top
}

bool fuseUnavailable(std::string &why) {
    // Setting the variable is enough, even to an empty text; why is left alone when the answer is
    // false.
    if (const char *reason = std::getenv("PELTO_FUSE_UNAVAILABLE")) {
        why = reason;
        return true;
    }
    return false;
}

}  // namespace testing_xar
