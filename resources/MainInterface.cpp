// The application's main interface: its name on the session bus, and the one delegate
// NSApplicationMain creates.
#include <AppKit/NSMainInterface.h>

#include "PeltoAppController.h"
#include "archive_view.h"

// Its fields are given by position, so their order must stay that of NSMainInterface. The last one
// is a factory: each call makes a new PeltoAppController and hands ownership to the caller, and
// that constructor already registers it for user notifications. The help text repeats the mount
// prefix built in PeltoController::mountPointFor, so the two must change together.
const NSMainInterface kNSMainInterface{
    "org.pelto.Pelto",
    "Pelto",
    "usage: pelto ARCHIVE... (shows each XAR archive, .pkg or .xip as a read-only volume in /Volumes), "
    "or pelto --expand-full ARCHIVE... (each installer payload in it as a folder too)",
    PELTO_VERSION,
    "Shows each XAR archive (a macOS .pkg, a .xip, a .xar) as a read-only volume at\n"
    "/Volumes/pelto_<file name>, at most two at a time, and selects it in the file manager.\n"
    "A launch while pelto runs hands its archives to the running one and ends once they are\n"
    "mounted or refused (status 1 when none was opened). pelto ends, unmounting every volume,\n"
    "when one of them is ejected (its notification's Eject, fusermount3 -u, umount) or at\n"
    "Ctrl-C.",
    kPayloadsAsFoldersOption,
    "Show each installer payload (a package's Payload and Scripts, a .xip's Content) as a folder of its files",
    []() -> std::unique_ptr<NSApplicationDelegate> { return std::make_unique<PeltoAppController>(); },
};
