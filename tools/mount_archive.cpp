// pelto-mount [--expand-full] ARCHIVE: mounts one archive as a volume without the
// application shell (with --expand-full each installer payload as a folder), and serves it
// until the volume is unmounted (fusermount3 -u) or the tool is interrupted.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include <Foundation/NSNotificationCenter.h>
#include <Foundation/NSThread.h>
#include <UserFileSystem/GMUserFileSystem.h>

#include "PeltoController.h"
#include "archive_view.h"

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
    const bool expanded = argc == 3 && argv[1] == "--" + std::string(kPayloadsAsFoldersOption);
    if (argc != 2 && !expanded) {
        std::fprintf(stderr, "usage: %s [--expand-full] ARCHIVE\n", argv[0]);
        return 2;
    }
    const char *archive = argv[argc - 1];
    Session session;
    session.loop = g_main_loop_new(nullptr, FALSE);
    NSNotificationCenter &center = NSNotificationCenter::defaultCenter();
    center.addObserver(&session, &Session::didMount, std::string(kGMUserFileSystemDidMount), nullptr);
    center.addObserver(&session, &Session::didUnmount, std::string(kGMUserFileSystemDidUnmount), nullptr);
    center.addObserver(&session, &Session::mountFailed, std::string(kGMUserFileSystemMountFailed), nullptr);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        g_unix_signal_add(signal, stop, session.loop);

    auto controller = PeltoController::fromXARFile(
        archive, expanded ? ArchiveView::PayloadsAsFolders : ArchiveView::PayloadsAsFiles);
    const auto cannotOpen = [&] {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], archive, controller->why().c_str());
        return 1;
    };
    bool opened = !expanded;
    if (!expanded) {
        if (!controller->mount()) return cannotOpen();
    } else {
        // Payloads may take long to index: off the main thread, so that a signal ends the
        // tool meanwhile.
        controller->open([&] {
            opened = true;
            if (!controller->mount()) {
                session.status = cannotOpen();
                g_main_loop_quit(session.loop);
            }
        });
    }
    g_main_loop_run(session.loop);
    if (!opened) {
        // The opening thread is abandoned, and static destructors must not run under it.
        controller->cancelOpening();
        std::fflush(nullptr);
        _exit(session.status);
    }
    center.removeObserver(&session);
    controller->unmount();
    g_main_loop_unref(session.loop);
    if (detachedThreadsRunning() > 0) {  // an opening thread that has handed over, ending
        std::fflush(nullptr);
        _exit(session.status);
    }
    return session.status;
}
