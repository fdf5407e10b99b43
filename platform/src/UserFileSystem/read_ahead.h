// The kernel's read-ahead for a volume: 128 KiB by default for FUSE, which a server can
// only lower through its init reply. Raising it lets sequential reads arrive as the largest
// requests the kernel sends.
#pragma once

#include <string>

// Sets the read-ahead of the volume mounted at the path (through its backing device's
// read_ahead_kb); false where that is not permitted (only root may) or the volume is not
// found. Reads only /proc and /sys: safe while the volume's own requests wait.
bool raiseReadAhead(const std::string &mountPath, unsigned kibibytes);
