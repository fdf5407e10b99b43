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

void onOpen(GApplication *, GFile **files, gint count, const gchar *hint, gpointer) {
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
        if (hint && *hint)
            shared->delegate()->applicationOpenFileWithHint(shared, path, hint);
        else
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

// With an open option the files come as the option parser's rest, so that they go, here or
// to the running instance, with the hint the option stands for: what GApplication does with
// them otherwise, and the same hint for every file of the launch.
gint onHandleLocalOptions(GApplication *application, GVariantDict *options, gpointer) {
    const std::string option(kNSMainInterface.openOption);
    const char *hint = g_variant_dict_contains(options, option.c_str()) ? option.c_str() : "";
    g_autofree const gchar **files = nullptr;
    g_variant_dict_lookup(options, G_OPTION_REMAINING, "^a&ay", &files);
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
        std::fprintf(stderr, "Failed to register: %s\n", error->message);
        return 1;
    }
    const guint count = files ? g_strv_length(const_cast<gchar **>(files)) : 0;
    if (count == 0) {
        g_application_activate(application);
        return 0;
    }
    std::vector<GFile *> opened;
    for (guint i = 0; i < count; ++i) opened.push_back(g_file_new_for_commandline_arg(files[i]));
    g_application_open(application, opened.data(), static_cast<gint>(count), hint);
    for (GFile *file : opened) g_object_unref(file);
    return 0;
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
    const std::string openOption(kNSMainInterface.openOption), openOptionDescription(kNSMainInterface.openOptionDescription);
    if (!openOption.empty()) {
        g_application_add_main_option(application, openOption.c_str(), 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                      openOptionDescription.c_str(), nullptr);
        g_application_add_main_option(application, G_OPTION_REMAINING, 0, G_OPTION_FLAG_NONE,
                                      G_OPTION_ARG_FILENAME_ARRAY, "", "ARCHIVE...");
        g_signal_connect(application, "handle-local-options", G_CALLBACK(onHandleLocalOptions), nullptr);
    }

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
