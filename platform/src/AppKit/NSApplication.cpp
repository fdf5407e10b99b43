#include <AppKit/NSApplication.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <AppKit/NSMainInterface.h>

namespace {

NSApplication *shared = nullptr;

// While this process's own command line is being handled: an activation then is a launch
// with no file, and one later comes from another launch.
bool launching = false;
bool opened = false;
bool started = false;  // this process is the running instance, not a launch handing over

void printUsage() {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNSMainInterface.usage.size()), kNSMainInterface.usage.data());
}

gboolean terminateOnSignal(gpointer) {
    if (shared) shared->terminate(nullptr);
    return G_SOURCE_CONTINUE;
}

void onStartup(GApplication *application, gpointer) {
    // Windowless: nothing keeps the loop running but this hold, until a termination.
    g_application_hold(application);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        g_unix_signal_add(signal, terminateOnSignal, nullptr);
    started = launching = true;
    g_idle_add_once([](gpointer) { launching = false; }, nullptr);
    if (!g_application_get_dbus_connection(application))
        std::fprintf(stderr, "%s: no session bus: this launch runs on its own\n", g_get_prgname());
    shared->delegate()->applicationDidFinishLaunching({"NSApplicationDidFinishLaunchingNotification", shared, {}});
}

void onOpen(GApplication *, GFile **files, gint count, const gchar *, gpointer) {
    opened = true;
    for (gint i = 0; i < count; ++i) {
        g_autofree gchar *path = g_file_get_path(files[i]);
        if (!path) {
            g_autofree gchar *uri = g_file_get_uri(files[i]);
            std::fprintf(stderr, "%s: cannot open %s: not a local file\n", g_get_prgname(), uri);
            continue;
        }
        if (!shared->delegate()->applicationOpenFile(shared, path))
            std::fprintf(stderr, "%s: %s could not be opened\n", g_get_prgname(), path);
    }
}

void onActivate(GApplication *, gpointer) {
    // Started with no file, this process would serve nothing: say how to use it, and end.
    if (launching && !opened) {
        printUsage();
        shared->terminate(nullptr);
    }
}

}  // namespace

NSApplication *NSApplication::sharedApplication() { return shared; }

void NSApplication::terminate(const void *) {
    if (delegate_->applicationShouldTerminate(this) != NSTerminateNow) return;
    // Main thread: the loop sees the quit when this call returns to it.
    g_application_quit(g_application_get_default());
}

int NSApplicationMain(int argc, char **argv) {
    const std::string applicationId(kNSMainInterface.applicationId);
    g_autoptr(GApplication) application = g_application_new(applicationId.c_str(), G_APPLICATION_HANDLES_OPEN);
    std::unique_ptr<NSApplicationDelegate> delegate = kNSMainInterface.makeDelegate();
    NSApplication app(delegate.get());
    shared = &app;
    g_signal_connect(application, "startup", G_CALLBACK(onStartup), nullptr);
    g_signal_connect(application, "open", G_CALLBACK(onOpen), nullptr);
    g_signal_connect(application, "activate", G_CALLBACK(onActivate), nullptr);

    const int status = g_application_run(application, argc, argv);
    // A later launch with no file has only woken the running one.
    if (!started && argc < 2) printUsage();
    shared = nullptr;
    delegate.reset();  // its volumes go with it
    return status;
}
