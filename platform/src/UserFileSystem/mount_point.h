// The directory a volume is mounted on: made when missing, checked before every mount,
// removed afterwards only when the host made it.
#pragma once

#include <string>

struct MountPoint {
    std::string path;
    bool created = false;  // made by us, so ours to remove
};

// Makes or checks the mount point; on refusal answers false with a reason in `error`.
// A dead FUSE volume left at the path by a crashed process is unmounted first.
bool prepareMountPoint(const std::string &path, MountPoint &mountPoint, std::string &error);
// Removes the directory if the host made it and it is empty again.
void releaseMountPoint(const MountPoint &mountPoint);
// Detaches whatever is mounted at the path: umount2 as root, fusermount3 otherwise.
bool detachMount(const std::string &path);
