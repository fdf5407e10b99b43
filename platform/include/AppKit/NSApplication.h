// The application: its delegate, its main loop and its termination, as AppKit's, over
// GIO's GApplication. One instance runs per session bus: a later launch hands its files to
// the running one and exits. Without a session bus every launch runs on its own.
#pragma once

#include <string>

#include <Foundation/NSNotificationCenter.h>

enum NSApplicationTerminateReply : unsigned {
    NSTerminateCancel = 0,
    NSTerminateNow = 1,
    NSTerminateLater = 2,
};

class NSApplication;

// What the application hands its delegate, always on the main thread.
class NSApplicationDelegate {
public:
    virtual ~NSApplicationDelegate() = default;
    // Once, before the first open request.
    virtual void applicationDidFinishLaunching(const NSNotification &notification) = 0;
    // Once for each local file the user asks the application to open; false when it was
    // not. The delegate tells the user why itself.
    virtual bool applicationOpenFile(NSApplication *application, const std::string &path) = 0;
    // The same for a file the launch asked to open another way: hint is the main
    // interface's open option. By default the hint is not looked at.
    virtual bool applicationOpenFileWithHint(NSApplication *application, const std::string &path,
                                             const std::string & /*hint*/) {
        return applicationOpenFile(application, path);
    }
    // For each termination request: terminate:, SIGINT, SIGTERM and SIGHUP.
    virtual NSApplicationTerminateReply applicationShouldTerminate(NSApplication *application) = 0;
};

class NSApplication {
public:
    // The application of NSApplicationMain; nullptr outside it.
    static NSApplication *sharedApplication();
    NSApplicationDelegate *delegate() const { return delegate_; }
    // Asks the delegate; on NSTerminateNow the main loop ends and NSApplicationMain returns.
    // Main thread only.
    void terminate(const void *sender);

private:
    friend int NSApplicationMain(int argc, char **argv);
    explicit NSApplication(NSApplicationDelegate *delegate) : delegate_(delegate) {}
    NSApplicationDelegate *delegate_;
};

// Makes the application and the delegate of the main interface (NSMainInterface.h), turns
// every file of argv (and of later launches) into one applicationOpenFile call, and runs
// the main loop until a termination; answers the exit status.
int NSApplicationMain(int argc, char **argv);
