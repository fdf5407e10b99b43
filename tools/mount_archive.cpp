// pelto-mount ARCHIVE: mounts one archive as a volume without the application shell, and
// serves it until the volume is unmounted (fusermount3 -u) or the tool is interrupted.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include <Foundation/NSNotificationCenter.h>
#include <UserFileSystem/GMUserFileSystem.h>

#include "PeltoController.h"

namespace {

// Carries the outcome from the notification callbacks to main: they end the loop, and status
// becomes the exit code.
struct Session {
    GMainLoop *loop = nullptr;
    int status = 0;

    void didMount(const NSNotification &note) {
        std::printf("mounted %s\n", note.userInfo.at(std::string(kGMUserFileSystemMountPathKey)).c_str());
        // Output to a pipe is block buffered, so without the flush a waiting script would not see
        // the line while the volume is served.
        std::fflush(stdout);
    }
    void didUnmount(const NSNotification &) { g_main_loop_quit(loop); }
    void mountFailed(const NSNotification &) {
        status = 1;
        g_main_loop_quit(loop);
    }
};

// Runs from the main loop, not inside the signal handler. Keeping the source installed means a
// second signal during the unmount does not kill the process.
gboolean stop(gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    Session session;
    session.loop = g_main_loop_new(nullptr, FALSE);
    NSNotificationCenter &center = NSNotificationCenter::defaultCenter();
    // Registered before mount(), so that no notification it leads to goes unobserved.
    center.addObserver(&session, &Session::didMount, std::string(kGMUserFileSystemDidMount), nullptr);
    center.addObserver(&session, &Session::didUnmount, std::string(kGMUserFileSystemDidUnmount), nullptr);
    center.addObserver(&session, &Session::mountFailed, std::string(kGMUserFileSystemMountFailed), nullptr);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        g_unix_signal_add(signal, stop, session.loop);

    auto controller = PeltoController::fromXARFile(argv[1]);
    // True does not yet mean mounted: a later failure arrives as a notification, through
    // mountFailed.
    if (!controller->mount()) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], controller->why().c_str());
        return 1;
    }
    g_main_loop_run(session.loop);
    // Removed first, so the unmount below no longer calls into session.
    center.removeObserver(&session);
    controller->unmount();
    g_main_loop_unref(session.loop);
    return session.status;
}
