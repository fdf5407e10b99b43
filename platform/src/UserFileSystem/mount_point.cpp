/*
 * Pins down a mount point by descriptors. prepare() opens the parent, registers with the watchdog,
 * then opens or makes the last component relative to that parent and checks it, starting over when
 * the directory had to be looked at afresh. Only a directory that passes every check is kept in
 * directory_. release() uses the identity noted at creation to remove what was made, even when a
 * later check refused it.
 */
#include "mount_point.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace {

std::string because(const std::string &path, const std::string &reason) { return path + ": " + reason; }

// The directory holding the last component, and that component; trailing slashes are ignored.
bool split(const std::string &path, std::string &parent, std::string &name) {
    // "/mnt/vol//" gives "/mnt" and "vol", "/vol" gives "/" and "vol", and a bare "vol" gives "."
    // and "vol". "/" and the empty path leave no name and are refused.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) {
        parent = ".";
        name = trimmed;
    } else {
        parent = slash == 0 ? "/" : trimmed.substr(0, slash);
        name = trimmed.substr(slash + 1);
    }
    return !name.empty() && name != "." && name != ".." && name != "/";
}

// The directory's path as the kernel knows it now.
std::string kernelPath(int fd) {
    char link[PATH_MAX];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    // readlink adds no terminator and cuts a long target silently, so a completely filled buffer
    // counts as a failure.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof link)
        return {};
    return std::string(link, static_cast<size_t>(length));
}

struct CloseDir {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Whether the directory itself (not what may be mounted on it later) holds nothing.
bool isEmpty(int directoryFd, std::string &error) {
    // An O_PATH descriptor cannot be read from, so the directory is opened again through it,
    // without going back to the path.
    const int fd = openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    // From here the stream owns fd and closes it; only when fdopendir fails does it have to be
    // closed by hand.
    std::unique_ptr<DIR, CloseDir> dir(fdopendir(fd));
    if (!dir) {
        error = strerror(errno);
        close(fd);
        return false;
    }
    while (const dirent *entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            error = "is not empty";
            return false;
        }
    }
    return true;
}

}  // namespace

bool MountPoint::prepare(const std::string &path, mount_watchdog::Registration &watch, std::string &error) {
    path_ = path;
    std::string parentPath;
    if (!split(path, parentPath, name_)) {
        error = because(path, "does not name a directory");
        return false;
    }
    // Links in the parent's path are followed here; only the last component is held to be no link.
    parent_.reset(open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    VolumeIdentity parentVolume;
    if (!parent_ || !volumeIdentity(parent_.get(), "", parentVolume)) {
        error = because(parentPath, strerror(errno));
        return false;
    }
    const std::string parentFullPath = kernelPath(parent_.get());
    // A parent of "/" is dropped to avoid "//name".
    fullPath_ = (parentFullPath == "/" ? "" : parentFullPath) + "/" + name_;
    std::string refused;
    // Registration comes before the loop because a missing directory is made through it.
    if (!watch.open(parent_.get(), name_, fullPath_, refused)) {
        error = because(path, refused);
        return false;
    }

    bool clearedDeadVolume = false;
    // A few rounds: one to make the directory or clear a dead volume, one to check it.
    for (int round = 0; round < 4; ++round) {
        UniqueFd directory(openat(parent_.get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (!directory && errno == ENOENT) {
            directory.reset(watch.makeDirectory());
            if (!directory && (errno == EEXIST || errno == EAGAIN))
                continue;  // something came, or went, meanwhile: look again
            DirectoryIdentity made;
            // Noted as soon as the directory exists, so that release() removes it even if a check
            // below refuses it.
            if (directory && directoryIdentity(directory.get(), made))
                made_ = made;
        }
        if (!directory) {
            error = because(path, errno == ELOOP ? "is a symbolic link"
                                  : errno == ENOTDIR ? "is not a directory"
                                                     : strerror(errno));
            return false;
        }
        VolumeIdentity here;
        if (!volumeIdentity(directory.get(), "", here)) {
            error = because(path, strerror(errno));
            return false;
        }
        // Opening a name that is mounted over lands on the mounted volume's root, whose mount id
        // differs from the parent's.
        if (here.mountId != parentVolume.mountId) {
            if (!isDeadVolume(directory.get())) {
                error = because(path, "is already a mount point");
                return false;
            }
            if (!clearedDeadVolume && detachMountAt(directory.get(), fullPath_.c_str())) {
                clearedDeadVolume = true;
                // The descriptor still refers to the dead volume, so the name is opened again to
                // reach what lay beneath. This is done once; another dead volume under the first
                // is refused.
                continue;
            }
            error = because(path, "holds a dead volume that cannot be unmounted");
            return false;
        }
        struct stat st{};
        if (fstat(directory.get(), &st) != 0) {
            error = because(path, strerror(errno));
            return false;
        }
        if (st.st_uid != geteuid()) {
            error = because(path, "belongs to another user");
            return false;
        }
        std::string notEmpty;
        // Mounting over a directory with entries would hide them.
        if (!isEmpty(directory.get(), notEmpty)) {
            error = because(path, notEmpty);
            return false;
        }
        directory_ = std::move(directory);
        return true;
    }
    // Reached only when all four rounds ended in another look, such as a directory that keeps
    // appearing and vanishing.
    error = because(path, "keeps changing");
    return false;
}

void MountPoint::release() {
    // Without a noted identity the directory was there before and is left alone. Clearing it
    // afterwards makes a second call, such as the destructor's, harmless.
    if (made_ && parent_)
        removeDirectory(parent_.get(), name_.c_str(), *made_);
    made_.reset();
    directory_.reset();
}
