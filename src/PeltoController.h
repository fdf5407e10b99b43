// Mounts one archive as one read-only volume at "/Volumes/pelto_<file name>", and
// unmounts it again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <UserFileSystem/GMUserFileSystem.h>

#include "archive_view.h"

class PeltoController {
public:
    static std::unique_ptr<PeltoController> fromXARFile(std::string path,
                                                        ArchiveView view = ArchiveView::PayloadsAsFiles);

    explicit PeltoController(std::string path, ArchiveView view = ArchiveView::PayloadsAsFiles);
    PeltoController() : PeltoController(std::string()) {}
    // Unmounts nothing: the owner calls unmount first.
    ~PeltoController();
    PeltoController(const PeltoController &) = delete;
    PeltoController &operator=(const PeltoController &) = delete;

    // Opens the archive and builds its index on a thread of its own (archive_opening), then
    // calls opened on the main thread. If the process ends first, opened never runs. The
    // controller must outlive the main loop.
    void open(std::function<void()> opened);
    // Asks for the volume with the archive open opened (without open, it opens the archive
    // here first); the outcome arrives as the host's notifications. false, and nothing is
    // mounted, when the archive could not be read: why() says why.
    bool mount();
    // How unmount gives up the delegate: at once, or on a thread of its own
    // (memory_release), for a large index takes seconds to free and a process that is about
    // to end need not wait for it.
    enum class Release { Now, InBackground };
    // Unmounts, then gives up the host and the delegate; nothing when not mounted.
    void unmount(Release release = Release::Now);
    // Makes the opening in progress end soon (the payloads being indexed, in the folders
    // view), for a process that is about to end.
    void cancelOpening() { cancel_->store(true); }

    const std::string &xarFile() const { return xarFileName; }
    const std::string &why() const { return why_; }
    ArchiveView view() const { return view_; }
    // What the user should know of the archive, once it is open (payloads that stay files).
    const std::vector<std::string> &notices() const { return notices_; }
    // Whether the notification's sender is this controller's host.
    bool hosts(const void *sender) const { return fs_ && fs_.get() == sender; }

    // What mount derives from the archive's path.
    static std::string fileNameOf(const std::string &path);
    static std::string mountPointFor(const std::string &fileName);
    static std::vector<std::string> mountOptionsFor(const std::string &fileName);

private:
    std::string xarFileName;
    ArchiveView view_;
    std::unique_ptr<GMUserFileSystem> fs_;
    // The delegate from open to mount, which hands it to the host.
    std::unique_ptr<GMUserFileSystemOperations> opened_;
    std::string why_;
    std::vector<std::string> notices_;
    // Set once the opening or the volume must end: shared with the delegate, which may
    // still be opening on its own thread.
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};
