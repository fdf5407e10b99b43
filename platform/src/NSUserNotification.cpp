/*
 * Shows desktop notifications through the running GApplication's session bus and passes clicks and
 * dismissals to the center's delegate. A delivery is recorded in a map with a fresh serial and
 * sent asynchronously; the reply supplies the service's number, by which later signals are matched
 * to an identifier. Replies and signals arrive through the GLib main context and the map has no
 * lock, so deliveries and removals belong on the thread that runs that context.
 */
#include <Foundation/NSUserNotification.h>

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>

namespace {

constexpr const char *kService = "org.freedesktop.Notifications";
constexpr const char *kPath = "/org/freedesktop/Notifications";
constexpr const char *kInterface = "org.freedesktop.Notifications";
// NotificationClosed's reasons that are no call of ours: its time was up, or the user closed it.
constexpr uint32_t kExpired = 1, kDismissed = 2;

// What has been delivered under each identifier and is not known to be closed.
struct Delivered {
    uint64_t serial = 0;  // the latest delivery under the identifier
    uint32_t id = 0;      // the service's number for it; 0 until the service has answered
};

std::map<std::string, Delivered> delivered;
uint64_t lastSerial = 0;
// Holding the reference keeps the address from being reused for another connection, which
// subscribe would then take for the one it knows.
GDBusConnection *subscribedBus = nullptr;  // one reference held

GDBusConnection *sessionBus() {
    GApplication *application = g_application_get_default();
    return application ? g_application_get_dbus_connection(application) : nullptr;
}

// Sent without waiting for an answer. A service that is not running shows nothing to close, hence
// no auto-start.
void closeNotification(GDBusConnection *bus, uint32_t id) {
    g_dbus_connection_call(bus, kService, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// Null for a number of another client's or of an entry already erased. The pointer is to the map's
// key and dies with the entry, so callers copy the string before anything can erase it.
const std::string *identifierOf(uint32_t id) {
    for (const auto &[identifier, delivery] : delivered)
        if (delivery.id == id) return &identifier;
    return nullptr;
}

void onSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *signal,
              GVariant *parameters, gpointer) {
    uint32_t id = 0;
    if (g_str_equal(signal, "ActionInvoked") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        const gchar *action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        const std::string *identifier = identifierOf(id);
        NSUserNotificationCenterDelegate *delegate = NSUserNotificationCenter::defaultUserNotificationCenter().delegate();
        if (identifier && delegate) {
            const std::string copy = *identifier;  // the delegate may remove it
            delegate->userNotificationCenterDidActivateNotification(copy, action);
        }
    } else if (g_str_equal(signal, "NotificationClosed") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        uint32_t reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        const std::string *identifier = identifierOf(id);
        if (!identifier) return;
        const std::string copy = *identifier;
        // Erased before the delegate hears of it, so that a delivery it makes under the same
        // identifier starts a new entry that is kept.
        delivered.erase(copy);
        NSUserNotificationCenterDelegate *delegate = NSUserNotificationCenter::defaultUserNotificationCenter().delegate();
        if (delegate && (reason == kExpired || reason == kDismissed))
            delegate->userNotificationCenterDidDismissNotification(copy);
    }
}

void subscribe(GDBusConnection *bus) {
    if (subscribedBus == bus) return;
    if (subscribedBus) g_object_unref(subscribedBus);
    subscribedBus = G_DBUS_CONNECTION(g_object_ref(bus));
    // Both signals go to every client of the service: onSignal keeps to our own numbers.
    g_dbus_connection_signal_subscribe(bus, kService, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       onSignal, nullptr, nullptr);
}

struct Pending {
    std::string identifier;
    uint64_t serial;
};

// The serial tells whether this reply belongs to the newest delivery. Two quick deliveries under a
// new identifier get serials 1 and 2, both sent with number 0; if the first is answered 7, the
// entry still holds 0, so 7 is closed, and the second answer, say 8, is stored. If the entry
// already held 7 and both replace it, the first answer is 7 again and must stay open for the
// second.
void onNotified(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
    GDBusConnection *bus = G_DBUS_CONNECTION(source);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(bus, result, &error);
    const auto entry = delivered.find(pending->identifier);
    const bool latest = entry != delivered.end() && entry->second.serial == pending->serial;
    if (!reply) {
        // No service: nothing is shown, and the application has said it elsewhere too.
        if (latest) delivered.erase(entry);
        return;
    }
    uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    if (latest)
        entry->second.id = id;
    else if (entry == delivered.end() || entry->second.id != id)
        closeNotification(bus, id);  // removed or replaced before the service answered
}

}  // namespace

NSUserNotificationCenter &NSUserNotificationCenter::defaultUserNotificationCenter() {
    static NSUserNotificationCenter center;
    return center;
}

void NSUserNotificationCenter::deliverNotification(const NSUserNotification &notification) {
    GDBusConnection *bus = sessionBus();
    if (!bus) return;
    subscribe(bus);
    // A known identifier keeps its number, which Notify takes as the notification to replace; a
    // new entry sends 0, which asks for a new one.
    Delivered &delivery = delivered[notification.identifier];
    delivery.serial = ++lastSerial;

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const NSUserNotificationAction &action : notification.actions) {
        g_variant_builder_add(&actions, "s", action.identifier.c_str());
        g_variant_builder_add(&actions, "s", action.title.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (const gchar *id = g_application_get_application_id(g_application_get_default()))
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(id));
    if (notification.persistent) g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
    const gchar *name = g_get_application_name();
    // The call consumes both builders. An expiry of 0 means no timeout, -1 leaves it to the
    // service. onNotified takes over the released Pending and runs on failure too.
    g_dbus_connection_call(bus, kService, kPath, kInterface, "Notify",
                           g_variant_new("(susssasa{sv}i)", name ? name : "", delivery.id, "",
                                         notification.title.c_str(), notification.informativeText.c_str(), &actions,
                                         &hints, notification.persistent ? 0 : -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onNotified,
                           std::make_unique<Pending>(Pending{notification.identifier, delivery.serial}).release());
}

// Erasing the entry also silences the NotificationClosed signal that follows, since onSignal no
// longer finds the identifier: the delegate is not told of removals made here.
void NSUserNotificationCenter::removeDeliveredNotification(const std::string &identifier) {
    const auto entry = delivered.find(identifier);
    if (entry == delivered.end()) return;
    // Not answered yet: onNotified closes it once the service has numbered it.
    if (entry->second.id != 0)
        if (GDBusConnection *bus = sessionBus()) closeNotification(bus, entry->second.id);
    delivered.erase(entry);
}
