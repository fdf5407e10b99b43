// The application's delegate: turns each request to open an archive into a mounted volume
// (two at most), shows each new volume in the file manager, and ends the application, with
// every volume unmounted, as soon as one of them is unmounted.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <AppKit/NSApplication.h>

#include "PeltoController.h"

class PeltoAppController : public NSApplicationDelegate {
public:
    // Makes the registry at once, so that an open request that came early is kept too.
    PeltoAppController();
    PeltoAppController(const PeltoAppController &) = delete;
    PeltoAppController &operator=(const PeltoAppController &) = delete;
    ~PeltoAppController() override;

    void applicationDidFinishLaunching(const NSNotification &notification) override;
    bool applicationOpenFile(NSApplication *application, const std::string &path) override;
    NSApplicationTerminateReply applicationShouldTerminate(NSApplication *application) override;

    bool mountXARFile(const std::string &path);
    bool unmountFile(const std::string &path);
    void unmountAll();

    // Notifications
    void didMount(const NSNotification &notification);
    void didUnmount(const NSNotification &notification);

private:
    // Archive path, exactly as the open request gave it, to the controller that mounted it.
    std::unordered_map<std::string, PeltoController *> mounts;
    // Every controller whose mount succeeded, kept for the rest of the process's life, also
    // once its registry entry is replaced or removed.
    std::vector<std::unique_ptr<PeltoController>> controllers_;
};
