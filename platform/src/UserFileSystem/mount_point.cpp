#include "mount_point.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char **environ;

namespace {

std::string parentOf(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool runFusermount(const std::string &path) {
    const char *argv[] = {"fusermount3", "-u", "-q", "-z", "--", path.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A FUSE volume whose process has gone answers ENOTCONN.
bool isDeadMount(const std::string &path, int lstatErrno) {
    if (lstatErrno == ENOTCONN)
        return true;
    struct statvfs fs{};
    return lstatErrno == 0 && statvfs(path.c_str(), &fs) != 0 && errno == ENOTCONN;
}

std::string because(const std::string &path, const char *reason) { return path + ": " + reason; }

struct CloseDir {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Empty, and still the directory that was checked.
bool isEmptyDirectory(const std::string &path, const struct stat &checked, std::string &error) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = because(path, strerror(errno));
        return false;
    }
    std::unique_ptr<DIR, CloseDir> dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        error = because(path, strerror(errno));
        return false;
    }
    struct stat opened{};
    if (fstat(fd, &opened) != 0 || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
        error = because(path, "changed while it was checked");
        return false;
    }
    while (const dirent *entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            error = because(path, "is not empty");
            return false;
        }
    }
    return true;
}

}  // namespace

bool detachMount(const std::string &path) {
    if (geteuid() == 0)
        return umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
    return runFusermount(path);
}

bool prepareMountPoint(const std::string &path, MountPoint &mountPoint, std::string &error) {
    mountPoint = MountPoint{path, false};
    bool clearedDeadMount = false;
    // A few rounds: one to make the directory or clear a dead volume, one to check it.
    for (int round = 0; round < 4; ++round) {
        struct stat st{};
        const int lstatErrno = lstat(path.c_str(), &st) == 0 ? 0 : errno;
        if (isDeadMount(path, lstatErrno)) {
            if (!clearedDeadMount && detachMount(path)) {
                clearedDeadMount = true;
                continue;
            }
            error = because(path, "holds a dead volume that cannot be unmounted");
            return false;
        }
        if (lstatErrno == ENOENT) {
            if (mkdir(path.c_str(), 0755) == 0)
                mountPoint.created = true;
            else if (errno != EEXIST) {
                error = because(path, strerror(errno));
                return false;
            }
            continue;
        }
        if (lstatErrno != 0) {
            error = because(path, strerror(lstatErrno));
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            error = because(path, "is a symbolic link");
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            error = because(path, "is not a directory");
            return false;
        }
        if (st.st_uid != geteuid()) {
            error = because(path, "belongs to another user");
            return false;
        }
        struct stat parent{};
        if (lstat(parentOf(path).c_str(), &parent) != 0 || parent.st_dev != st.st_dev) {
            error = because(path, "is already a mount point");
            return false;
        }
        return isEmptyDirectory(path, st, error);
    }
    error = because(path, "keeps changing");
    return false;
}

void releaseMountPoint(const MountPoint &mountPoint) {
    if (mountPoint.created)
        rmdir(mountPoint.path.c_str());
}
