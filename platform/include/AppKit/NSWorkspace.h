// The file viewer, as AppKit's NSWorkspace: over org.freedesktop.FileManager1 on the
// session bus.
#pragma once

#include <string>

class NSWorkspace {
public:
    static NSWorkspace &sharedWorkspace();

    // Shows fullPath selected in a file manager window of its parent, rootFullPath. The call
    // returns at once; without a file manager on the bus the default folder handler opens
    // rootFullPath. false, and nothing is done, without a session bus.
    bool selectFile(const std::string &fullPath, const std::string &rootFullPath);
};
