// Unmounts this process's volumes, and removes the mount points made for them, when the
// process dies without doing so itself (SIGKILL, a crash). The watchdog is a process of its
// own, forked (by start(), or else at the first mount) into a session of its own, so that a
// signal to the application's process group or session does not reach it; it learns of the
// death when its end of a socket closes or, while a volume is up, from the process's state
// in /proc, for a death that leaves a thread stuck in the kernel holding the process's
// descriptors (the socket's end, the volumes' devices). It ends a volume's FUSE connection
// before it unmounts it, so that nothing waits on the volume for ever. It is told of each
// mount point before anything is made or mounted there, makes missing directories itself
// (so it knows what was made even if the process dies the moment after), and knows each
// volume by the kernel's identity of its mount, taken before the volume is attached: it acts
// on nothing that is not this process's, however late it runs.
#pragma once

#include <cstdint>
#include <string>

#include "volume_identity.h"

namespace mount_watchdog {

// Starts the watchdog unless it runs already; false if it cannot be started now (the first
// mount then tries again, and says why). A fork shares every page of the process with the
// watchdog until one side writes it, so forked from a large process it is slow, and each
// page written later is copied while the watchdog keeps the original: started before an
// archive's index is built, it costs neither.
bool start();

// One mount point watched, from open until the registration is destroyed.
class Registration {
public:
    Registration() = default;
    ~Registration();
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

    // Starts watching the entry `name` of the directory parentFd; `path` names it whole, for
    // fusermount3. Starts the watchdog on first use.
    bool open(int parentFd, const std::string &name, const std::string &path, std::string &error);
    // Has the watchdog make the directory and answers an O_PATH descriptor of it, or -1 with
    // errno set: EEXIST when something is there already, EAGAIN when what was made was
    // replaced before it could be opened, EPIPE when there is no watchdog.
    int makeDirectory();
    // The volume about to be attached there. Not known (fusermount3 mounts, then it is read):
    // a dead volume found there is taken for this one.
    void watchVolume(const VolumeIdentity &volume);

private:
    bool isOpen_ = false;
    uint32_t slot_ = 0;
    uint64_t generation_ = 0;  // of the watchdog it is registered with
};

}  // namespace mount_watchdog
