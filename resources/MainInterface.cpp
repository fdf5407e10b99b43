// The application's main interface: its name on the session bus, and the one delegate
// NSApplicationMain creates.
#include <AppKit/NSMainInterface.h>

#include "PeltoAppController.h"

const NSMainInterface kNSMainInterface{
    "org.pelto.Pelto",
    "Pelto",
    "usage: pelto ARCHIVE... (shows each XAR archive, .pkg or .xip as a read-only volume in /Volumes)",
    []() -> std::unique_ptr<NSApplicationDelegate> { return std::make_unique<PeltoAppController>(); },
};
