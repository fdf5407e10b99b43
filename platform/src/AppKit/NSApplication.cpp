#include <AppKit/NSApplication.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <AppKit/NSMainInterface.h>
#include <Foundation/NSThread.h>
#include <Foundation/NSUserNotification.h>

namespace {

NSApplication *shared = nullptr;

std::string text(std::string_view view) { return std::string(view); }

gboolean terminateOnSignal(gpointer) {
    if (shared) shared->terminate(nullptr);
    return G_SOURCE_CONTINUE;
}

void onStartup(GApplication *application, gpointer) {
    // Windowless: nothing keeps the loop running but this hold, until a termination.
    g_application_hold(application);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        g_unix_signal_add(signal, terminateOnSignal, nullptr);
    if (!g_application_get_dbus_connection(application))
        std::fprintf(stderr, "%s: no session bus: this launch runs on its own\n", g_get_prgname());
    shared->delegate()->applicationDidFinishLaunching({"NSApplicationDidFinishLaunchingNotification", shared, {}});
}

// Answers the line the user was told.
std::string refuseNonLocal(const gchar *uri) {
    const std::string said = std::string(g_get_prgname()) + ": cannot open " + uri + ": not a local file";
    std::fprintf(stderr, "%s\n", said.c_str());
    NSUserNotification note;
    note.identifier = std::string("not local: ") + uri;
    note.title = std::string("Cannot open ") + uri;
    note.informativeText = "It is not a local file.";
    NSUserNotificationCenter::defaultUserNotificationCenter().deliverNotification(note);
    return said;
}

// A later launch's command line, held while its files are on their way: the launch waits
// for it to go, and ends with what it was told and an exit status of 1 when none was opened.
class WaitingLaunch {
public:
    explicit WaitingLaunch(GApplicationCommandLine *commandLine)
        : commandLine_(G_APPLICATION_COMMAND_LINE(g_object_ref(commandLine))) {}
    WaitingLaunch(const WaitingLaunch &) = delete;
    WaitingLaunch &operator=(const WaitingLaunch &) = delete;
    ~WaitingLaunch() {
        g_application_command_line_set_exit_status(commandLine_, opened_ ? 0 : 1);
        g_object_unref(commandLine_);
    }
    void settled(const NSApplicationOpenOutcome &outcome) {
        opened_ = opened_ || outcome.opened;
        if (!outcome.said.empty()) g_application_command_line_printerr(commandLine_, "%s\n", outcome.said.c_str());
    }

private:
    GApplicationCommandLine *commandLine_;
    bool opened_ = false;
};

// Hands each file to the delegate; a file that is no local one is refused here. Answers
// whether any was handed over.
bool openFiles(const std::vector<GFile *> &files, const std::string &hint,
               const std::shared_ptr<WaitingLaunch> &launch) {
    bool handedOver = false;
    for (GFile *file : files) {
        g_autofree gchar *path = g_file_get_path(file);
        if (!path) {
            g_autofree gchar *uri = g_file_get_uri(file);
            const std::string said = refuseNonLocal(uri);
            if (launch) launch->settled({false, said});
            continue;
        }
        // Each reply keeps the launch waiting until the delegate has settled its file.
        shared->delegate()->applicationOpenFileWithReply(shared, path, hint, [launch](const NSApplicationOpenOutcome &outcome) {
            if (launch) launch->settled(outcome);
        });
        handedOver = true;
    }
    return handedOver;
}

// Files handed over on the bus without a command line (org.freedesktop.Application.Open).
void onOpen(GApplication *, GFile **files, gint count, const gchar *hint, gpointer) {
    openFiles(std::vector<GFile *>(files, files + count), hint ? hint : "", nullptr);
}

// Every launch's command line, this process's own and each later one's. The files come as
// the option parser's rest, with the open option's hint for every file of the launch.
gint onCommandLine(GApplication *, GApplicationCommandLine *commandLine, gpointer) {
    GVariantDict *options = g_application_command_line_get_options_dict(commandLine);
    const std::string option = text(kNSMainInterface.openOption);
    const std::string hint = !option.empty() && g_variant_dict_contains(options, option.c_str()) ? option : "";
    g_autofree const gchar **arguments = nullptr;
    g_variant_dict_lookup(options, G_OPTION_REMAINING, "^a&ay", &arguments);
    const bool later = g_application_command_line_get_is_remote(commandLine);
    if (!arguments || !*arguments) {
        g_application_command_line_printerr(commandLine, "%s\n", text(kNSMainInterface.usage).c_str());
        // Started with no file, this process would serve nothing.
        if (!later) shared->terminate(nullptr);
        return 0;
    }
    std::vector<GFile *> files;
    for (const gchar **argument = arguments; *argument; ++argument)
        files.push_back(g_application_command_line_create_file_for_arg(commandLine, *argument));
    // This process's own launch has said all on its stderr already, and ends well.
    const auto launch = later ? std::make_shared<WaitingLaunch>(commandLine) : nullptr;
    const bool handedOver = openFiles(files, hint, launch);
    // GLib sets the status this returns once it has returned: the launch's own comes after.
    if (launch) queueOnMainThread([launch] {});
    for (GFile *file : files) g_object_unref(file);
    // Launched with nothing it can open, this process would serve nothing.
    if (!later && !handedOver) shared->terminate(nullptr);
    return 0;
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

// --version is answered here, before anything registers on the bus; --help is the option
// parser's.
gint onHandleLocalOptions(GApplication *, GVariantDict *options, gpointer) {
    if (!g_variant_dict_contains(options, "version")) return -1;
    std::printf("%s %s\n", g_get_prgname(), text(kNSMainInterface.version).c_str());
    return 0;
}

// A bare activation on the bus: there is nothing to show without a file.
void onActivate(GApplication *, gpointer) {}

}  // namespace

NSApplication *NSApplication::sharedApplication() { return shared; }

void NSApplication::terminate(const void *) {
    if (delegate_->applicationShouldTerminate(this) != NSTerminateNow) return;
    // Main thread: the loop sees the quit when this call returns to it.
    g_application_quit(g_application_get_default());
}

int NSApplicationMain(int argc, char **argv) {
    const std::string applicationId(kNSMainInterface.applicationId);
    g_set_application_name(text(kNSMainInterface.name).c_str());
    std::vector<std::string> arguments = argumentsWithoutSeparator(argc, argv);
    std::vector<char *> argumentPointers;
    for (std::string &argument : arguments) argumentPointers.push_back(argument.data());
    argumentPointers.push_back(nullptr);
    // A later launch hands its whole command line over, and waits for the outcome.
    g_autoptr(GApplication) application = g_application_new(
        applicationId.c_str(), GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN));
    std::unique_ptr<NSApplicationDelegate> delegate = kNSMainInterface.makeDelegate();
    NSApplication app(delegate.get());
    shared = &app;
    g_signal_connect(application, "startup", G_CALLBACK(onStartup), nullptr);
    g_signal_connect(application, "command-line", G_CALLBACK(onCommandLine), nullptr);
    g_signal_connect(application, "open", G_CALLBACK(onOpen), nullptr);
    g_signal_connect(application, "activate", G_CALLBACK(onActivate), nullptr);
    g_signal_connect(application, "handle-local-options", G_CALLBACK(onHandleLocalOptions), nullptr);
    const std::string openOption = text(kNSMainInterface.openOption);
    const std::string openOptionDescription = text(kNSMainInterface.openOptionDescription);
    if (!openOption.empty())
        g_application_add_main_option(application, openOption.c_str(), 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                      openOptionDescription.c_str(), nullptr);
    g_application_add_main_option(application, "version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                  "Show the version and exit", nullptr);
    g_application_add_main_option(application, G_OPTION_REMAINING, 0, G_OPTION_FLAG_NONE,
                                  G_OPTION_ARG_FILENAME_ARRAY, "", "ARCHIVE...");
    g_application_set_option_context_summary(application, text(kNSMainInterface.summary).c_str());

    const int status = g_application_run(application, static_cast<int>(arguments.size()), argumentPointers.data());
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
