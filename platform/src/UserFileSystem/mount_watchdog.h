// Unmounts this process's volumes when it dies without doing so itself (SIGKILL, a crash).
// A small shell, started at the first mount, reads the volumes' mount points from a pipe as
// they come and go; when the pipe closes (the process is gone) it detaches those still
// listed. libfuse's auto_unmount does this only for root on Debian's 3.14, and keeps a
// helper process and a socket per mount until the process exits.
#pragma once

#include <string>

namespace mount_watchdog {

// Tells the watchdog (started on first use) about a volume that went up or down.
void mounted(const std::string &mountPoint);
void unmounted(const std::string &mountPoint);

}  // namespace mount_watchdog
