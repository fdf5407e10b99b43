// The kernel's read-ahead for a volume: 128 KiB by default for FUSE, which a server can
// only lower through its init reply. Raising it lets sequential reads arrive as the largest
// requests the kernel sends.
#pragma once

#include <sys/types.h>

// Sets the read-ahead of the volume whose device number this is (its backing device's
// read_ahead_kb); false where that is not permitted (only root may). Touches only /sys:
// safe while the volume's own requests wait.
bool raiseReadAhead(dev_t volumeDevice, unsigned kibibytes);
