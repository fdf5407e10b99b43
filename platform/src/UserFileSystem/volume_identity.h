// Which mount a volume is, and unmounting or removing only what matches. The watchdog runs
// this code in a process forked from a threaded one, so everything here is
// async-signal-safe: system calls and nothing that allocates or locks.
#pragma once

#include <sys/types.h>

#include <cstdint>

// A mount as the kernel numbers it. From Linux 6.8 a mount has a 64-bit id that is never
// given again; before that, its 32-bit id and its device number go to the next volume once
// this one is gone, so they tell a volume apart only while it exists.
struct VolumeIdentity {
    uint64_t mountId = 0;  // 0: not known
    bool unique = false;   // the 64-bit id
    dev_t device = 0;

    bool known() const { return mountId != 0; }
};

// The mount holding the entry `name` in the directory dirFd ("" for dirFd itself), as the
// kernel's own records have it: the volume's server is never asked, so this answers for a
// volume that is not served yet or never will be.
bool volumeIdentity(int dirFd, const char *name, VolumeIdentity &identity);
bool isSameVolume(const VolumeIdentity &ours, const VolumeIdentity &seen);
// Whether the FUSE volume at fd has lost its server (its requests fail at once).
bool isDeadVolume(int fd);
// Returns once every rename in the directory begun before the call has ended. A rename of
// a directory makes sure that it is no mount point without the lock that a mount takes (the
// moved directory's own), so a volume attached just after that look moves with it; but it
// holds the directory it renames in locked until it ends, and a listing waits for that.
// Answers false when the directory cannot be listed, and then has waited for nothing.
bool awaitRenamesIn(int dirFd);

// Detaches the mount on top at rootFd's place: through /proc/self/fd where the process may
// unmount, otherwise with fusermount3 and the path (which only unmounts the user's own).
bool detachMountAt(int rootFd, const char *path);

enum class Detached { Nothing, Done, NotOurs, Failed };
// Detaches the top mount at parentFd/name if it is `ours` (any volume when ours is not
// known) and, when onlyIfDead, if its server is gone too.
Detached detachVolume(int parentFd, const char *name, const char *path, const VolumeIdentity &ours, bool onlyIfDead);

struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};
bool directoryIdentity(int fd, DirectoryIdentity &identity);
// Removes parent/name if it is still the directory `made` and empty.
bool removeDirectory(int parentFd, const char *name, const DirectoryIdentity &made);
