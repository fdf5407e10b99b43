// The application: its delegate, its main loop and its termination, as AppKit's, over
// GIO's GApplication. One instance runs per session bus: a later launch hands its command
// line to the running one and exits once each of its files is settled. Without a session
// bus every launch runs on its own.
#pragma once

#include <functional>
#include <string>

#include <Foundation/NSNotificationCenter.h>

enum NSApplicationTerminateReply : unsigned {
    NSTerminateCancel = 0,
    NSTerminateNow = 1,
    NSTerminateLater = 2,
};

class NSApplication;

// What became of one file a launch asked to open, for that launch: whether the user has it
// (opened, or shown as it was open already), and the line the user was told on stderr about
// it ("pelto: cannot open PATH: REASON"), empty for none.
struct NSApplicationOpenOutcome {
    bool opened = false;
    std::string said;
};
// Called once, on the main thread, when the request is settled; never called where the
// application ends first.
using NSApplicationOpenReply = std::function<void(const NSApplicationOpenOutcome &)>;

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
    // The same, for a launch that waits to hear how it went: reply once the request is
    // settled. By default the answer of applicationOpenFileWithHint, at once.
    virtual void applicationOpenFileWithReply(NSApplication *application, const std::string &path,
                                              const std::string &hint, NSApplicationOpenReply reply) {
        reply({applicationOpenFileWithHint(application, path, hint), {}});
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
// every file of argv (and of later launches) into one applicationOpenFileWithReply call, and
// runs the main loop until a termination; answers the exit status. A later launch waits
// until each of its files is settled, prints what the user was told of each, and exits 1
// when none was opened. --help and --version are answered without starting anything.
int NSApplicationMain(int argc, char **argv);
