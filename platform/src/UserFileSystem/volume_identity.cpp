/*
 * Reads a mount's id and device with statx, and lets a mount be detached or a directory removed
 * only after comparing it with an identity recorded earlier. detachVolume ties the parts together:
 * it opens the mount point once, runs its checks on that descriptor, then hands the same
 * descriptor to detachMountAt. Failures are reported through the return value with errno left for
 * the caller, so descriptors are closed without disturbing it. Nothing is kept between calls.
 */
#include "volume_identity.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#ifndef STATX_MNT_ID_UNIQUE
// For older headers; a kernel that does not know the bit leaves it out of stx_mask, which
// volumeIdentity looks at.
#define STATX_MNT_ID_UNIQUE 0x00004000U  // Linux 6.8
#endif

extern char **environ;

namespace {

// "/proc/self/fd/N", written without the allocating formatters.
void procFdPath(int fd, char (&path)[32]) {
    // 14 characters, at most 10 digits and the terminator make 25, within the 32 of path.
    constexpr char prefix[] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    unsigned value = static_cast<unsigned>(fd);
    // Digits come out lowest first and are copied back in reverse: 305 is stored as 5, 0, 3. The
    // body runs at least once, so descriptor 0 still gives "0".
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t at = 0;
    for (char c : prefix)
        if (c != '\0') path[at++] = c;
    while (count > 0)
        path[at++] = digits[--count];
    path[at] = '\0';
}

bool runFusermount(const char *path) {
    // "--" keeps a path that starts with a dash from being read as an option.
    const char *argv[] = {"fusermount3", "-u", "-q", "-z", "--", path, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave the child unreaped and its
    // result unknown.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void closeKeepingErrno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

}  // namespace

bool volumeIdentity(int dirFd, const char *name, VolumeIdentity &identity) {
    struct statx st{};
    // An empty name needs AT_EMPTY_PATH, or statx fails with ENOENT instead of describing dirFd
    // itself.
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dirFd, name, flags, STATX_MNT_ID_UNIQUE, &st) != 0)
        return false;
    // With neither bit set the kernel filled in no mount id, so stx_mnt_id means nothing.
    if (!(st.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE))) {
        errno = ENOSYS;
        return false;
    }
    identity.mountId = st.stx_mnt_id;
    identity.unique = (st.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
    identity.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    return true;
}

bool isSameVolume(const VolumeIdentity &ours, const VolumeIdentity &seen) {
    // Ids of the two kinds are numbered separately, so equal numbers of different kinds prove
    // nothing.
    if (!ours.known() || ours.unique != seen.unique || ours.mountId != seen.mountId)
        return false;
    return ours.unique || ours.device == seen.device;
}

bool isDeadVolume(int fd) {
    struct statfs fs{};
    // ECONNABORTED: the server went while the request waited.
    return fstatfs(fd, &fs) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
}

bool awaitRenamesIn(int dirFd) {
    // Opening "." gives a descriptor with its own read position, and one that can list even if
    // dirFd is O_PATH.
    const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One batch is enough: the lock is taken before anything is read, even at the end.
    alignas(8) char entries[256];
    const bool listed = syscall(SYS_getdents64, fd, entries, sizeof entries) >= 0;
    closeKeepingErrno(fd);
    return listed;
}

bool detachMountAt(int rootFd, const char *path) {
    char link[32];
    procFdPath(rootFd, link);
    // The magic link resolves to the descriptor's own place, whatever became of the path.
    if (umount2(link, MNT_DETACH) == 0)
        return true;
    // Only a lack of privilege goes on to the helper; any other umount2 error is final.
    return errno == EPERM && runFusermount(path);
}

Detached detachVolume(int parentFd, const char *name, const char *path, const VolumeIdentity &ours, bool onlyIfDead) {
    // O_PATH pins whatever is on top here, so a later change at the name cannot swap what is
    // checked and detached.
    const int root = openat(parentFd, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return Detached::Nothing;
    VolumeIdentity here, parent;
    Detached result = Detached::NotOurs;
    if (!volumeIdentity(root, "", here) || !volumeIdentity(parentFd, "", parent))
        result = Detached::NotOurs;  // not even ours to look at
    else if (here.mountId == parent.mountId)
        result = Detached::Nothing;  // a plain directory: nothing is mounted there
    else if (ours.known() && !isSameVolume(ours, here))
        result = Detached::NotOurs;
    else if (onlyIfDead && !isDeadVolume(root))
        result = Detached::NotOurs;  // served: some living process's volume
    else
        result = detachMountAt(root, path) ? Detached::Done : Detached::Failed;
    closeKeepingErrno(root);
    return result;
}

bool directoryIdentity(int fd, DirectoryIdentity &identity) {
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return false;
    identity = {st.st_dev, st.st_ino};
    return true;
}

bool removeDirectory(int parentFd, const char *name, const DirectoryIdentity &made) {
    struct statx st{};
    // Without asking a volume that may be mounted there: its inode is not ours anyway.
    if (statx(parentFd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &st) != 0)
        return false;
    // A volume mounted over the directory shows its own device number, so the comparison fails and
    // nothing is removed.
    if (!S_ISDIR(st.stx_mode) || st.stx_ino != made.inode ||
        makedev(st.stx_dev_major, st.stx_dev_minor) != made.device)
        return false;
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0;  // ENOTEMPTY, EBUSY: no longer ours to remove
}
