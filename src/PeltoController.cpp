/*
 * Carries one archive from its path to a mounted volume and back. The opened delegate is held here
 * first, moves into the file system object at mount, and is taken out again at unmount to be
 * freed. Opening can run in the background ahead of mount, or inside mount itself.
 */
#include "PeltoController.h"

#include "archive_opening.h"
#include "memory_release.h"
#include "pelto.h"

std::unique_ptr<PeltoController> PeltoController::fromXARFile(std::string path, ArchiveView view) {
    return std::make_unique<PeltoController>(std::move(path), view);
}

PeltoController::PeltoController(std::string path, ArchiveView view) : xarFileName(std::move(path)), view_(view) {}

PeltoController::~PeltoController() = default;

std::string PeltoController::fileNameOf(const std::string &path) {
    // "/tmp/a.pkg" gives "a.pkg", so its volume is at "/Volumes/pelto_a.pkg".
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PeltoController::mountPointFor(const std::string &fileName) { return "/Volumes/pelto_" + fileName; }

std::vector<std::string> PeltoController::mountOptionsFor(const std::string &fileName) {
    std::vector<std::string> options;
    options.push_back("ro");
    options.push_back("volname=" + fileName);
    return options;
}

void PeltoController::open(std::function<void()> opened) {
    GMUserFileSystem::prepareToMount();  // before the index makes this process large
    // The results are stored before opened() runs, because its receiver reads why() and mounts at
    // once.
    openArchiveInBackground(xarFileName, view_, cancel_, [this, opened](OpenedArchive result) {
        opened_ = std::move(result.delegate);
        why_ = std::move(result.why);
        notices_ = std::move(result.notices);
        opened();
    });
}

bool PeltoController::mount() {
    if (fs_) return true;  // one volume per controller
    // A recorded reason means opening has already failed: it is not tried again.
    if (!opened_ && why_.empty()) {
        GMUserFileSystem::prepareToMount();  // before the index makes this process large
        OpenedArchive result = openArchive(xarFileName, view_, cancel_);
        opened_ = std::move(result.delegate);
        why_ = std::move(result.why);
        notices_ = std::move(result.notices);
    }
    if (!opened_) return false;
    const std::string fileName = fileNameOf(xarFileName);
    const std::vector<std::string> options = mountOptionsFor(fileName);
    const std::string mountPoint = mountPointFor(fileName);
    fs_ = std::make_unique<GMUserFileSystem>(std::move(opened_), true);
    // True means only that mounting was requested; the outcome arrives as a notification.
    fs_->mountAtPath(mountPoint, options);
    return true;
}

void PeltoController::unmount(Release release) {
    if (!fs_)
        return;
    fs_->unmount();
    // Taken out before the reset, so that the delegate can outlive the file system object and be
    // freed elsewhere.
    std::unique_ptr<GMUserFileSystemOperations> delegate = fs_->delegate();
    fs_.reset();
    if (release == Release::InBackground)
        releaseInBackground(std::move(delegate));
    else
        delegate.reset();
}
