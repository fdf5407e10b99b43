// A stand-in notification service for the application's tests: owns
// org.freedesktop.Notifications on the session bus and appends each call it gets to LOG, one
// line each, like "Notify 1 ('Pelto', uint32 0, '', 'a.xar is open', ...)" (with the number
// it gave) or "CloseNotification 1". A test plays the user through its own methods
// org.pelto.FakeNotifications.Invoke(u id, s action), which emits ActionInvoked as the
// service would, and Dismiss(u id), which closes it as a click does in dunst
// (NotificationClosed, reason 2). LOG.ready appears once it owns the name.
//   fake-notification-service LOG
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks calls against this description before handleCall sees them, so the handler unpacks
// arguments without testing their types. A method added here needs a branch there too, or its
// caller gets no reply.
constexpr const char *kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.pelto.FakeNotifications">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Dismiss"><arg type="u" direction="in"/></method>
  </interface>
</node>)";
constexpr const char *kPath = "/org/freedesktop/Notifications";
constexpr const char *kService = "org.freedesktop.Notifications";
// The second argument of NotificationClosed, by which a client tells a dismissal from its own
// CloseNotification.
constexpr guint32 kDismissedByUser = 2, kClosedByCall = 3;

// Set in main before the name is requested; the callbacks only read it.
std::string logPath;
// Raised before use, so the first number given is 1; 0 has to stay free, since in Notify it means
// that nothing is replaced.
guint32 lastId = 0;

// Opens and closes the log for each line, so a line is in the file as soon as this returns and a
// test can read it while the service runs. If the log cannot be opened, the line is dropped.
void record(const std::string &line) {
    if (FILE *log = std::fopen(logPath.c_str(), "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

// Serves both interfaces and picks the branch by method name alone, so a name may not mean
// different things in the two. Each branch answers its invocation once, which also gives up the
// invocation.
void handleCall(GDBusConnection *bus, const gchar *, const gchar *, const gchar *, const gchar *method,
                GVariant *parameters, GDBusMethodInvocation *invocation, gpointer) {
    g_autofree gchar *printed = g_variant_print(parameters, FALSE);
    if (g_str_equal(method, "Notify")) {
        guint32 replaces = 0;
        // Child 1 is the second argument, the number of the notification to replace; the other
        // arguments are only logged.
        g_variant_get_child(parameters, 1, "u", &replaces);
        // After two new notifications, replaces 0 gives 3, while replaces 1 gives 1 again and
        // leaves the count alone.
        const guint32 id = replaces != 0 ? replaces : ++lastId;
        // Logged before the reply, so a caller that has its number can count on the line being
        // there.
        record("Notify " + std::to_string(id) + " " + printed);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (g_str_equal(method, "CloseNotification") || g_str_equal(method, "Dismiss")) {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        record(std::string(method) + " " + std::to_string(id));
        const guint32 reason = g_str_equal(method, "Dismiss") ? kDismissedByUser : kClosedByCall;
        // The null destination broadcasts the signal to whoever listens. It is sent ahead of the
        // reply, and for whatever number was passed, as open notifications are not tracked.
        g_dbus_connection_emit_signal(bus, nullptr, kPath, kService, "NotificationClosed",
                                      g_variant_new("(uu)", id, reason), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_str_equal(method, "GetCapabilities")) {
        // The closing nullptr is required: "^as" finds the array's end by it.
        const gchar *capabilities[] = {"actions", "body", "persistence", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (g_str_equal(method, "GetServerInformation")) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "pelto", "1", "1.2"));
    } else if (g_str_equal(method, "Invoke")) {
        guint32 id = 0;
        const gchar *action = nullptr;
        // "&s" borrows the string from parameters, so action is not freed here and is valid only
        // as long as they are.
        g_variant_get(parameters, "(u&s)", &id, &action);
        record(std::string("Invoke ") + printed);
        g_dbus_connection_emit_signal(bus, nullptr, kPath, kService, "ActionInvoked", g_variant_new("(us)", id, action),
                                      nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LOG\n", argv[0]);
        return 2;
    }
    logPath = argv[1];
    // Static, so that the lambdas below can use node, loop and vtable without capturing them: only
    // a lambda without captures converts to the plain function pointer GLib takes.
    static GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    static const GDBusInterfaceVTable vtable = {handleCall, nullptr, nullptr, {}};
    // GLib calls the first callback once connected but before it requests the name, so the objects
    // are already registered when a client sees the name owned. The second runs when the name is
    // ours.
    g_bus_own_name(
        G_BUS_TYPE_SESSION, kService, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection *bus, const gchar *, gpointer) {
            // The interface list ends with a null pointer; both interfaces share one path and one
            // handler.
            for (int i = 0; node->interfaces[i]; ++i)
                g_dbus_connection_register_object(bus, kPath, node->interfaces[i], &vtable, nullptr, nullptr, nullptr);
        },
        [](GDBusConnection *, const gchar *, gpointer) {
            if (FILE *ready = std::fopen((logPath + ".ready").c_str(), "w")) std::fclose(ready);
        },
        [](GDBusConnection *, const gchar *, gpointer) { g_main_loop_quit(loop); },  // no bus, or the name lost
        nullptr, nullptr);
    // Runs until the last callback quits it, so losing the name also ends the process with 0.
    g_main_loop_run(loop);
    return 0;
}
