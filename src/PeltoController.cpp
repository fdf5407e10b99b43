#include "PeltoController.h"

#include "pelto.h"

std::unique_ptr<PeltoController> PeltoController::fromXARFile(std::string path) {
    return std::make_unique<PeltoController>(std::move(path));
}

PeltoController::PeltoController(std::string path) : xarFileName(std::move(path)) {}

std::string PeltoController::fileNameOf(const std::string &path) {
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

bool PeltoController::mount() {
    std::unique_ptr<Pelto> delegate = Pelto::fromXARFile(xarFileName.empty() ? nullptr : xarFileName.c_str());
    const std::string fileName = fileNameOf(xarFileName);
    const std::vector<std::string> options = mountOptionsFor(fileName);
    const std::string mountPoint = mountPointFor(fileName);
    fs_ = std::make_unique<GMUserFileSystem>(std::move(delegate), true);
    fs_->mountAtPath(mountPoint, options);
    return true;
}

void PeltoController::unmount() {
    if (!fs_)
        return;
    fs_->unmount();
    std::unique_ptr<GMUserFileSystemOperations> delegate = fs_->delegate();
    fs_.reset();
    delegate.reset();
}
