// What the application's main interface unit (outside the system's code) tells
// NSApplicationMain: who the application is and which delegate to create.
#pragma once

#include <memory>
#include <string_view>

#include <AppKit/NSApplication.h>

struct NSMainInterface {
    std::string_view applicationId;  // its D-Bus name: one running instance per session
    std::string_view name;           // what the user knows it by
    std::string_view usage;          // what a launch with no file says, one line
    std::string_view version;        // what --version says after the name
    // --help's text below its usage line: what it does with the files, where they appear.
    std::string_view summary;
    // An option that opens the launch's files another way ("expand-full"), and its line
    // in --help; empty for none. Its name is the open hint the files go with, to this
    // instance or to the running one.
    std::string_view openOption;
    std::string_view openOptionDescription;
    std::unique_ptr<NSApplicationDelegate> (*makeDelegate)();
};

// Defined by the application.
extern const NSMainInterface kNSMainInterface;
