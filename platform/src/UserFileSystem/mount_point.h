// The directory a volume is mounted on. It is opened once, without following links, and held
// open from the checks to the mount, so that the checks and the mount concern the same
// directory whatever happens to the path meanwhile. It is made when missing (by the
// watchdog, so that it is removed even if the process dies) and removed afterwards only
// when it was made for this volume and is still that empty directory.
#pragma once

#include <optional>
#include <string>

#include "mount_watchdog.h"
#include "unique_fd.h"
#include "volume_identity.h"

class MountPoint {
public:
    MountPoint() = default;
    ~MountPoint() { release(); }
    MountPoint(const MountPoint &) = delete;
    MountPoint &operator=(const MountPoint &) = delete;

    // Opens, or makes, the mount point and checks it; on refusal answers false with a reason
    // in `error`. A dead FUSE volume left there by a crashed process is unmounted first. The
    // watchdog watches the mount point from here on.
    bool prepare(const std::string &path, mount_watchdog::Registration &watch, std::string &error);
    // Removes the directory if it was made for this volume and is empty again.
    void release();

    int parent() const { return parent_.get(); }
    int directory() const { return directory_.get(); }  // O_PATH, of the directory itself
    const char *name() const { return name_.c_str(); }
    const std::string &path() const { return path_; }  // as given
    const std::string &fullPath() const { return fullPath_; }  // as the kernel names it now

private:
    std::string path_, name_, fullPath_;
    UniqueFd parent_, directory_;
    std::optional<DirectoryIdentity> made_;
};
