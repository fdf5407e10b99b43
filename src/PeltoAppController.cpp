#include "PeltoAppController.h"

#include <Foundation/NSLog.h>
#include <AppKit/NSWorkspace.h>
#include <UserFileSystem/GMUserFileSystem.h>

namespace {

// The path without its last component and the separator before it.
std::string stringByDeletingLastPathComponent(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

PeltoAppController::PeltoAppController() { mounts.reserve(1); }

PeltoAppController::~PeltoAppController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void PeltoAppController::applicationDidFinishLaunching(const NSNotification &) {
    // The registry exists since the controller was made: an early open request is in it.
}

bool PeltoAppController::applicationOpenFile(NSApplication *, const std::string &path) {
    NSLog("openFile %@\n", path);
    if (mounts.size() > 1) return false;
    return mountXARFile(path);
}

bool PeltoAppController::mountXARFile(const std::string &path) {
    std::unique_ptr<PeltoController> controller = PeltoController::fromXARFile(path);
    if (!controller->mount()) return false;
    mounts[path] = controller.get();
    controllers_.push_back(std::move(controller));
    NSNotificationCenter &center = NSNotificationCenter::defaultCenter();
    center.addObserver(this, &PeltoAppController::didMount, std::string(kGMUserFileSystemDidMount), nullptr);
    center.addObserver(this, &PeltoAppController::didUnmount, std::string(kGMUserFileSystemDidUnmount), nullptr);
    return true;
}

bool PeltoAppController::unmountFile(const std::string &path) {
    const auto entry = mounts.find(path);
    if (entry == mounts.end()) return false;
    entry->second->unmount();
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
    NSNotificationCenter::defaultCenter().removeObserver(this);
    unmountAll();
    return NSTerminateNow;
}

void PeltoAppController::didMount(const NSNotification &notification) {
    NSLog("didMount: %@", notification.description());
    const auto mountPath = notification.userInfo.find(std::string(kGMUserFileSystemMountPathKey));
    if (mountPath == notification.userInfo.end()) return;
    NSWorkspace::sharedWorkspace().selectFile(mountPath->second, stringByDeletingLastPathComponent(mountPath->second));
}

void PeltoAppController::didUnmount(const NSNotification &notification) {
    NSLog("didUnmount: %@", notification.description());
    if (NSApplication *application = NSApplication::sharedApplication()) application->terminate(nullptr);
}
