// The application's main interface: its name on the session bus, and the one delegate
// NSApplicationMain creates.
#include <AppKit/NSMainInterface.h>

#include "PeltoAppController.h"
#include "archive_view.h"

const NSMainInterface kNSMainInterface{
    "org.pelto.Pelto",
    "Pelto",
    "usage: pelto ARCHIVE... (shows each XAR archive, .pkg or .xip as a read-only volume in /Volumes), "
    "or pelto --expand-full ARCHIVE... (each installer payload in it as a folder too)",
    kPayloadsAsFoldersOption,
    "Show each installer payload (a package's Payload and Scripts, a .xip's Content) as a folder of its files",
    []() -> std::unique_ptr<NSApplicationDelegate> { return std::make_unique<PeltoAppController>(); },
};
