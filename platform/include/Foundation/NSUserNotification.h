// Notifications shown to the user, as Foundation's NSUserNotification and its centre: over
// org.freedesktop.Notifications on the session bus (GNOME, KDE, Xfce and dunst serve it).
// Without a bus or a notification service nothing is shown, and nothing fails. Main thread
// only.
#pragma once

#include <string>
#include <vector>

struct NSUserNotificationAction {
    std::string identifier;  // what the delegate is told
    std::string title;       // the button's label
};

// The action of a click on the notification itself, where the service offers one.
inline constexpr const char *NSUserNotificationDefaultActionIdentifier = "default";

struct NSUserNotification {
    std::string identifier;  // the application's own name for it: a later one of the same name replaces it
    std::string title;
    std::string informativeText;
    std::vector<NSUserNotificationAction> actions;
    // Stays until it is removed, and keeps its actions after one is used; otherwise it goes
    // when the service's time for it is up.
    bool persistent = false;
};

class NSUserNotificationCenterDelegate {
public:
    virtual ~NSUserNotificationCenterDelegate() = default;
    // The user chose one of the actions of the notification of that identifier.
    virtual void userNotificationCenterDidActivateNotification(const std::string &identifier,
                                                               const std::string &action) = 0;
    // The notification of that identifier left the screen without the application asking:
    // the user dismissed it (a click, where that closes it), or the service let it expire.
    virtual void userNotificationCenterDidDismissNotification(const std::string & /*identifier*/) {}
};

class NSUserNotificationCenter {
public:
    static NSUserNotificationCenter &defaultUserNotificationCenter();

    // Not owned; nullptr for none.
    void setDelegate(NSUserNotificationCenterDelegate *delegate) { delegate_ = delegate; }
    NSUserNotificationCenterDelegate *delegate() const { return delegate_; }
    // Shows the notification, or replaces the one shown under its identifier. Returns at once.
    void deliverNotification(const NSUserNotification &notification);
    // Closes the notification of that identifier, if one is shown.
    void removeDeliveredNotification(const std::string &identifier);

private:
    NSUserNotificationCenter() = default;
    NSUserNotificationCenterDelegate *delegate_ = nullptr;
};
