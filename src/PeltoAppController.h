// The application's delegate: turns each request to open an archive into a mounted volume
// (two at most), shows each new volume in the file manager and offers to eject it, tells the
// user of every archive it cannot open, and ends the application, with every volume
// unmounted, as soon as one of them is unmounted or nothing is left to serve.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <AppKit/NSApplication.h>
#include <Foundation/NSUserNotification.h>

#include "PeltoController.h"
#include "archive_path.h"
#include "open_requests.h"

class PeltoAppController : public NSApplicationDelegate, public NSUserNotificationCenterDelegate {
public:
    // Makes the registry at once, so that an open request that came early is kept too.
    PeltoAppController();
    PeltoAppController(const PeltoAppController &) = delete;
    PeltoAppController &operator=(const PeltoAppController &) = delete;
    ~PeltoAppController() override;

    void applicationDidFinishLaunching(const NSNotification &notification) override;
    // Takes the request on: the archive is looked at and opened off the main thread, and
    // mounted, or refused with word to the user, once that is done. false, with word to the
    // user, where the refusal is known at once (open_requests), and while terminating.
    bool applicationOpenFile(NSApplication *application, const std::string &path) override;
    // The same in the view the hint names (archive_view): an archive open already in the
    // other view is shown as it is, and the user told why it was not opened again.
    bool applicationOpenFileWithHint(NSApplication *application, const std::string &path,
                                     const std::string &hint) override;
    // The same, with the launch's reply once the volume is up, or the archive refused.
    void applicationOpenFileWithReply(NSApplication *application, const std::string &path, const std::string &hint,
                                      NSApplicationOpenReply reply) override;
    NSApplicationTerminateReply applicationShouldTerminate(NSApplication *application) override;

    // Mounts an archive that its controller has opened, and registers it under its path.
    bool mountXARFile(std::unique_ptr<PeltoController> controller);
    bool unmountFile(const std::string &path);
    void unmountAll();

    // The user's choice on a volume's notification: show the volume, or eject it.
    void userNotificationCenterDidActivateNotification(const std::string &identifier,
                                                       const std::string &action) override;
    // A volume's notification the user dismissed comes back while the volume is up: it
    // holds the only Eject on screen.
    void userNotificationCenterDidDismissNotification(const std::string &identifier) override;

    // Notifications
    void didMount(const NSNotification &notification);
    void didUnmount(const NSNotification &notification);
    void mountFailed(const NSNotification &notification);

private:
    bool take(const std::string &path, const std::string &hint, NSApplicationOpenReply reply);
    void identified(const std::string &path, ArchiveView view, bool isFile, FileIdentity identity,
                    const std::string &why, NSApplicationOpenReply reply);
    // The launches waiting for that controller's volume hear how it went.
    void settle(const PeltoController *controller, const NSApplicationOpenOutcome &outcome);
    void opened(PeltoController *controller);
    void showVolume(const PeltoController &controller);
    PeltoController *hostedBy(const void *sender) const;
    void endIfIdle();

    // Archive path, exactly as the open request gave it, to the controller that mounted it.
    std::unordered_map<std::string, PeltoController *> mounts;
    // Every controller whose mount succeeded, kept for the rest of the process's life, also
    // once its registry entry is replaced or removed.
    std::vector<std::unique_ptr<PeltoController>> controllers_;
    // Requests on their way to a volume, and the files of those that have one.
    OpenRequests requests_;
    // The replies of the launches whose archive is on its way, by its controller.
    std::unordered_map<const PeltoController *, std::vector<NSApplicationOpenReply>> waiting_;
    bool terminating_ = false;
};
