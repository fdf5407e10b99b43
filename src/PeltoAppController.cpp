#include "PeltoAppController.h"

#include <AppKit/NSWorkspace.h>
#include <Foundation/NSLog.h>
#include <Foundation/NSThread.h>
#include <UserFileSystem/GMUserFileSystem.h>

#include "user_notices.h"

namespace {

// The path without its last component and the separator before it.
std::string stringByDeletingLastPathComponent(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

PeltoAppController::PeltoAppController() {
    mounts.reserve(1);
    NSUserNotificationCenter::defaultUserNotificationCenter().setDelegate(this);
}

PeltoAppController::~PeltoAppController() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    NSUserNotificationCenter::defaultUserNotificationCenter().setDelegate(nullptr);
}

void PeltoAppController::applicationDidFinishLaunching(const NSNotification &) {
    // The registry exists since the controller was made: an early open request is in it.
}

bool PeltoAppController::applicationOpenFile(NSApplication *application, const std::string &path) {
    return applicationOpenFileWithHint(application, path, "");
}

bool PeltoAppController::applicationOpenFileWithHint(NSApplication *, const std::string &path,
                                                     const std::string &hint) {
    return take(path, hint, [](const NSApplicationOpenOutcome &) {});
}

void PeltoAppController::applicationOpenFileWithReply(NSApplication *, const std::string &path,
                                                      const std::string &hint, NSApplicationOpenReply reply) {
    take(path, hint, std::move(reply));
}

bool PeltoAppController::take(const std::string &path, const std::string &hint, NSApplicationOpenReply reply) {
    NSLog("openFile %@\n", path);
    const ArchiveView view = archiveViewOfHint(hint);
    if (terminating_) return false;
    std::vector<std::string> registered;
    registered.reserve(mounts.size());
    for (const auto &[mounted, controller] : mounts) registered.push_back(mounted);
    if (const std::optional<std::string> why = requests_.refusedAtOnce(path, registered)) {
        reply({false, tellCannotOpen(path, *why)});
        // Not before the other files of the same hand-over have been taken on.
        queueOnMainThread([this] { endIfIdle(); });
        return false;
    }
    // Even a stat can hang (a dead network share): the main loop must stay free for
    // termination requests and for the later launches that hand over their files.
    requests_.lookingAt();
    // The reply goes back to the main thread with the answer: a launch is let go there only.
    auto identify = [this, path, view, reply]() mutable {
        FileIdentity identity;
        std::string why;
        const bool isFile = identifyArchiveFile(path, identity, why);
        queueOnMainThread([this, path, view, isFile, identity, why, reply = std::move(reply)]() mutable {
            identified(path, view, isFile, identity, why, std::move(reply));
        });
    };
    if (!detachNewThread(std::move(identify))) identified(path, view, false, {}, "no thread to open it on", std::move(reply));
    return true;
}

void PeltoAppController::identified(const std::string &path, ArchiveView view, bool isFile, FileIdentity identity,
                                    const std::string &why, NSApplicationOpenReply reply) {
    requests_.lookedAt();
    if (terminating_) return;
    if (!isFile) {
        reply({false, tellCannotOpen(path, why)});
        return endIfIdle();
    }
    // The same file again, however its path is spelt: its volume, not a second one.
    if (PeltoController *same = requests_.controllerOf(identity)) {
        std::string said;
        if (same->view() != view) said = tellOpenInOtherView(path, same->view(), view);
        if (requests_.isUp(same)) {
            showVolume(*same);
            announceVolume(same->xarFile());
            reply({true, said});
        } else {
            // One still being opened is shown once it is up.
            waiting_[same].push_back([reply = std::move(reply), said](const NSApplicationOpenOutcome &outcome) {
                reply({outcome.opened, said.empty() ? outcome.said : said});
            });
        }
        return;
    }
    if (!requests_.roomBeside(mounts.size())) {
        reply({false, tellCannotOpen(path, OpenRequests::kNoRoom)});
        return endIfIdle();
    }
    PeltoController *controller = requests_.opening(PeltoController::fromXARFile(path, view), identity);
    waiting_[controller].push_back(std::move(reply));
    controller->open([this, controller] { opened(controller); });
}

void PeltoAppController::settle(const PeltoController *controller, const NSApplicationOpenOutcome &outcome) {
    const auto entry = waiting_.find(controller);
    if (entry == waiting_.end()) return;
    const std::vector<NSApplicationOpenReply> replies = std::move(entry->second);
    waiting_.erase(entry);
    for (const NSApplicationOpenReply &reply : replies) reply(outcome);
}

void PeltoAppController::opened(PeltoController *controller) {
    if (terminating_) return;  // it stays among the requests until the end
    std::unique_ptr<PeltoController> owned = requests_.opened(controller);
    const std::string path = controller->xarFile(), why = controller->why();
    if (!mountXARFile(std::move(owned))) {
        requests_.forget(controller);
        settle(controller, {false, tellCannotOpen(path, why)});
        endIfIdle();
        return;
    }
    tellPayloadsStayFiles(path, controller->notices());
}

bool PeltoAppController::mountXARFile(std::unique_ptr<PeltoController> controller) {
    if (!controller->mount()) return false;
    mounts[controller->xarFile()] = controller.get();
    controllers_.push_back(std::move(controller));
    NSNotificationCenter &center = NSNotificationCenter::defaultCenter();
    center.addObserver(this, &PeltoAppController::didMount, std::string(kGMUserFileSystemDidMount), nullptr);
    center.addObserver(this, &PeltoAppController::didUnmount, std::string(kGMUserFileSystemDidUnmount), nullptr);
    center.addObserver(this, &PeltoAppController::mountFailed, std::string(kGMUserFileSystemMountFailed), nullptr);
    return true;
}

bool PeltoAppController::unmountFile(const std::string &path) {
    const auto entry = mounts.find(path);
    if (entry == mounts.end()) return false;
    withdrawVolumeAnnouncement(path);
    // Every unmount of the application's ends it, or gives up a volume that never came up:
    // nothing should wait for an index to be freed.
    entry->second->unmount(PeltoController::Release::InBackground);
    requests_.forget(entry->second);
    mounts.erase(entry);
    return true;
}

void PeltoAppController::unmountAll() {
    std::vector<std::string> paths;
    paths.reserve(mounts.size());
    for (const auto &[path, controller] : mounts) paths.push_back(path);
    for (const std::string &path : paths) unmountFile(path);
}

NSApplicationTerminateReply PeltoAppController::applicationShouldTerminate(NSApplication *) {
    // Archives still being opened are abandoned: nothing waits for their threads.
    terminating_ = true;
    for (const auto &controller : requests_.beingOpened()) controller->cancelOpening();
    waiting_.clear();  // their launches are let go with what they have heard
    NSNotificationCenter::defaultCenter().removeObserver(this);
    unmountAll();
    return NSTerminateNow;
}

void PeltoAppController::userNotificationCenterDidActivateNotification(const std::string &identifier,
                                                                       const std::string &action) {
    std::string path;
    const VolumeChoice choice = volumeChoiceOf(identifier, action, path);
    const auto entry = mounts.find(path);
    if (choice == VolumeChoice::None || entry == mounts.end()) return;
    if (choice == VolumeChoice::Eject)
        unmountFile(path);  // its unmount notification ends the application
    else
        showVolume(*entry->second);
}

void PeltoAppController::userNotificationCenterDidDismissNotification(const std::string &identifier) {
    std::string path;
    if (terminating_ || !isVolumeAnnouncement(identifier, path)) return;
    const auto entry = mounts.find(path);
    if (entry != mounts.end() && requests_.isUp(entry->second)) announceVolume(path);
}

void PeltoAppController::didMount(const NSNotification &notification) {
    NSLog("didMount: %@", notification.description());
    const auto mountPath = notification.userInfo.find(std::string(kGMUserFileSystemMountPathKey));
    if (mountPath == notification.userInfo.end()) return;
    NSWorkspace::sharedWorkspace().selectFile(mountPath->second, stringByDeletingLastPathComponent(mountPath->second));
    if (PeltoController *controller = hostedBy(notification.object)) {
        requests_.cameUp(controller);
        announceVolume(controller->xarFile());
        settle(controller, {true, {}});
    }
}

void PeltoAppController::didUnmount(const NSNotification &notification) {
    NSLog("didUnmount: %@", notification.description());
    if (NSApplication *application = NSApplication::sharedApplication()) application->terminate(nullptr);
}

void PeltoAppController::mountFailed(const NSNotification &notification) {
    PeltoController *controller = hostedBy(notification.object);
    if (!controller) return;
    // The host has said why on stderr already.
    const auto error = notification.userInfo.find(std::string(kGMUserFileSystemErrorKey));
    settle(controller, {false, tellCannotMount(controller->xarFile(), error == notification.userInfo.end()
                                                                          ? std::string("the volume could not be mounted")
                                                                          : error->second)});
    // It holds no volume: it neither counts toward the two nor keeps the application going.
    unmountFile(controller->xarFile());
    endIfIdle();
}

void PeltoAppController::showVolume(const PeltoController &controller) {
    const std::string mountPoint = PeltoController::mountPointFor(PeltoController::fileNameOf(controller.xarFile()));
    NSWorkspace::sharedWorkspace().selectFile(mountPoint, stringByDeletingLastPathComponent(mountPoint));
}

PeltoController *PeltoAppController::hostedBy(const void *sender) const {
    for (const auto &[path, controller] : mounts)
        if (controller->hosts(sender)) return controller;
    return nullptr;
}

void PeltoAppController::endIfIdle() {
    if (terminating_ || !mounts.empty() || !requests_.settled()) return;
    // Nothing mounted, nothing on its way: this process would serve nothing.
    if (NSApplication *application = NSApplication::sharedApplication()) application->terminate(nullptr);
}
