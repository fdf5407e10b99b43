#include <AppKit/NSApplication.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <AppKit/NSMainInterface.h>
#include <Foundation/NSThread.h>
#include <Foundation/NSUserNotification.h>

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

void refuseNonLocal(const gchar *uri) {
    std::fprintf(stderr, "%s: cannot open %s: not a local file\n", g_get_prgname(), uri);
    NSUserNotification note;
    note.identifier = std::string("not local: ") + uri;
    note.title = std::string("Cannot open ") + uri;
    note.informativeText = "It is not a local file.";
    NSUserNotificationCenter::defaultUserNotificationCenter().deliverNotification(note);
}

void onOpen(GApplication *, GFile **files, gint count, const gchar *, gpointer) {
    opened = true;
    bool handedOver = false;
    for (gint i = 0; i < count; ++i) {
        g_autofree gchar *path = g_file_get_path(files[i]);
        if (!path) {
            g_autofree gchar *uri = g_file_get_uri(files[i]);
            refuseNonLocal(uri);
            continue;
        }
        // A file it could not open the delegate has told the user about itself.
        shared->delegate()->applicationOpenFile(shared, path);
        handedOver = true;
    }
    // Launched with nothing it can open, this process would serve nothing.
    if (launching && !handedOver) shared->terminate(nullptr);
}

// GLib's option parser keeps "--" among the files. After the first "--" every argument is a
// file, also one that looks like an option: "./" keeps the parser off it.
std::vector<std::string> argumentsWithoutSeparator(int argc, char **argv) {
    std::vector<std::string> arguments;
    bool separated = false;
    for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        if (i > 0 && !separated && argument == "--") {
            separated = true;
            continue;
        }
        if (separated && argument.starts_with('-')) argument.insert(0, "./");
        arguments.push_back(std::move(argument));
    }
    return arguments;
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
    g_set_application_name(std::string(kNSMainInterface.name).c_str());
    std::vector<std::string> arguments = argumentsWithoutSeparator(argc, argv);
    std::vector<char *> argumentPointers;
    for (std::string &argument : arguments) argumentPointers.push_back(argument.data());
    argumentPointers.push_back(nullptr);
    g_autoptr(GApplication) application = g_application_new(applicationId.c_str(), G_APPLICATION_HANDLES_OPEN);
    std::unique_ptr<NSApplicationDelegate> delegate = kNSMainInterface.makeDelegate();
    NSApplication app(delegate.get());
    shared = &app;
    g_signal_connect(application, "startup", G_CALLBACK(onStartup), nullptr);
    g_signal_connect(application, "open", G_CALLBACK(onOpen), nullptr);
    g_signal_connect(application, "activate", G_CALLBACK(onActivate), nullptr);

    const int status = g_application_run(application, static_cast<int>(arguments.size()), argumentPointers.data());
    // A later launch with no file has only woken the running one.
    if (!started && arguments.size() < 2) printUsage();
    shared = nullptr;
    delegate.reset();  // its volumes go with it
    if (detachedThreadsRunning() > 0) {
        // A thread still at work, opening an archive perhaps, or stuck in open(2) on a hung
        // filesystem, is abandoned: exit() would run the static destructors under its feet.
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
