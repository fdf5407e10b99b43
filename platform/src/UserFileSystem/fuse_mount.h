// Mounts a FUSE volume through the kernel's mount API: the volume is made detached, so that
// it can be identified (and the watchdog told) before anything can see it, and is then
// attached onto the mount point's descriptor, so that it lands on the directory that was
// checked whatever became of the path meanwhile. This needs the right to mount; without it
// the host lets libfuse go through fusermount3.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "unique_fd.h"

// What the option list asks of the kernel, in libfuse's terms: nosuid and nodev unless
// "suid" and "dev" are given; "fsname=" is the source and "subtype=" the type's suffix.
struct KernelMountParameters {
    unsigned attributes = 0;                                  // MOUNT_ATTR_* of the mount
    std::vector<std::string> flags;                           // flags of the superblock
    std::vector<std::pair<std::string, std::string>> values;  // "source", "subtype", "max_read"
};
// The parameters, or false with the option that has no kernel meaning in `refused`.
bool kernelMountParameters(const std::vector<std::string> &options, KernelMountParameters &parameters,
                           std::string &refused);

struct DetachedVolume {
    UniqueFd device;  // /dev/fuse, for the session
    UniqueFd mount;   // the volume's root, attached nowhere yet
};
// Makes the volume; on failure answers false with errno in `code` (EPERM: not permitted to
// mount) and a sentence in `error`.
bool makeDetachedVolume(const std::vector<std::string> &options, DetachedVolume &volume, int &code,
                        std::string &error);
// Attaches it on top of the directory the descriptor (O_PATH) holds.
bool attachVolume(int mountFd, int directoryFd);
