/*
 * Shows a file in the desktop's file manager by calling the FileManager1 service over the
 * application's own D-Bus connection. selectFile only starts the call; the outcome comes later in
 * reportShown, which falls back to the default handler for the root folder, and reportOpened
 * prints the error if that fails as well. Each callback owns, and frees, the copy of the root URI
 * it is handed.
 */
#include <AppKit/NSWorkspace.h>

#include <gio/gio.h>

#include <cstdio>

namespace {

// Long enough for a file manager that D-Bus has to start first.
constexpr int kShowTimeoutMs = 25000;

void reportOpened(GObject *, GAsyncResult *result, gpointer data) {
    g_autofree gchar *uri = static_cast<gchar *>(data);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error))
        std::fprintf(stderr, "%s: no file manager to show %s: %s\n", g_get_prgname(), uri, error->message);
}

void reportShown(GObject *bus, GAsyncResult *result, gpointer data) {
    g_autofree gchar *rootUri = static_cast<gchar *>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) return;
    // No file manager on the bus: the folder's default handler cannot select, but shows it.
    g_app_info_launch_default_for_uri_async(rootUri, nullptr, nullptr, reportOpened, g_strdup(rootUri));
}

}  // namespace

NSWorkspace &NSWorkspace::sharedWorkspace() {
    static NSWorkspace workspace;
    return workspace;
}

// True means only that the request went out. False means there is no default application, no bus
// connection, or a path that g_filename_to_uri refuses, such as a relative one.
bool NSWorkspace::selectFile(const std::string &fullPath, const std::string &rootFullPath) {
    GApplication *application = g_application_get_default();
    GDBusConnection *bus = application ? g_application_get_dbus_connection(application) : nullptr;
    if (!bus) return false;
    g_autofree gchar *uri = g_filename_to_uri(fullPath.c_str(), nullptr, nullptr);
    g_autofree gchar *rootUri = g_filename_to_uri(rootFullPath.c_str(), nullptr, nullptr);
    if (!uri || !rootUri) return false;
    const gchar *uris[] = {uri, nullptr};
    // Stealing rootUri passes it to reportShown; otherwise it would be freed on return, before the
    // reply arrives.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kShowTimeoutMs, nullptr, reportShown, g_steal_pointer(&rootUri));
    return true;
}
