// A stand-in file manager for the application's tests: owns org.freedesktop.FileManager1 on
// the session bus and appends each call it gets to LOG, one line each, like
// "ShowItems (['file:///Volumes/pelto_a.xar'], '')". LOG.ready appears once it owns the name.
//   fake-file-manager LOG
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char *kInterface = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

std::string logPath;

void handleCall(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                GVariant *parameters, GDBusMethodInvocation *invocation, gpointer) {
    g_autofree gchar *printed = g_variant_print(parameters, FALSE);
    if (FILE *log = std::fopen(logPath.c_str(), "a")) {
        std::fprintf(log, "%s %s\n", method, printed);
        std::fclose(log);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LOG\n", argv[0]);
        return 2;
    }
    logPath = argv[1];
    static GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    static const GDBusInterfaceVTable vtable = {handleCall, nullptr, nullptr, {}};
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection *bus, const gchar *, gpointer) {
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                              nullptr, nullptr, nullptr);
        },
        [](GDBusConnection *, const gchar *, gpointer) {
            if (FILE *ready = std::fopen((logPath + ".ready").c_str(), "w")) std::fclose(ready);
        },
        [](GDBusConnection *, const gchar *, gpointer) { g_main_loop_quit(loop); },  // no bus, or the name lost
        nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}
