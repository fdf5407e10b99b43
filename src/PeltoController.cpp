#include "PeltoController.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <Foundation/NSThread.h>

#include "pelto.h"

namespace {

const char *notAFile(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder, not a file";
    if (S_ISFIFO(mode)) return "it is a named pipe, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    return "it is not a regular file";
}

}  // namespace

struct PeltoController::Opened {
    std::unique_ptr<Pelto> delegate;
    std::string why;
};

bool PeltoController::identifyXARFile(const std::string &path, FileIdentity &identity, std::string &why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = notAFile(st.st_mode);
        return false;
    }
    identity = {st.st_dev, st.st_ino};
    return true;
}

PeltoController::Opened PeltoController::openXARFile(const std::string &path) {
    Opened result;
    // Opened once here only to learn why it cannot be read; O_NONBLOCK, so that a named pipe
    // put in the file's place since it was looked at cannot keep this waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        result.why = std::strerror(errno);
        if (fd >= 0) close(fd);
        return result;
    }
    close(fd);
    if (!S_ISREG(st.st_mode)) {
        result.why = notAFile(st.st_mode);
        return result;
    }
    // Nothing may leave this thread's work as an exception.
    try {
        result.delegate = Pelto::fromXARFile(path.c_str());
    } catch (const std::bad_alloc &) {
        result.why = "its index does not fit in this machine's memory";
        return result;
    } catch (...) {
        result.why = "it could not be read";
        return result;
    }
    if (!result.delegate->valid()) {
        result.delegate.reset();
        result.why = "it is not a XAR archive, or it is damaged";
    }
    return result;
}

std::unique_ptr<PeltoController> PeltoController::fromXARFile(std::string path) {
    return std::make_unique<PeltoController>(std::move(path));
}

PeltoController::PeltoController(std::string path) : xarFileName(std::move(path)) {}

PeltoController::~PeltoController() = default;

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

void PeltoController::open(std::function<void()> opened) {
    // The delegate trims the heap once its index is built. glibc's allocator sets itself up
    // on the first thread that uses it; where a sanitizer's allocator stands in for it, that
    // first use would be two such trims at once on the threads below, which corrupts glibc's
    // count of an arena's threads. So it is set up here, on the main thread.
    static std::once_flag allocatorReady;
    std::call_once(allocatorReady, [] { malloc_trim(0); });
    GMUserFileSystem::prepareToMount();  // before the index makes this process large
    auto handOver = [this, opened](Opened result) mutable {
        // Shared, for std::function must be copyable.
        auto shared = std::make_shared<Opened>(std::move(result));
        queueOnMainThread([this, opened, shared] {
            opened_ = std::move(shared->delegate);
            why_ = std::move(shared->why);
            opened();
        });
    };
    const std::string path = xarFileName;
    if (!detachNewThread([path, handOver]() mutable { handOver(openXARFile(path)); }))
        handOver(Opened{nullptr, "no thread to open it on"});
}

bool PeltoController::mount() {
    if (fs_) return true;  // one volume per controller
    if (!opened_ && why_.empty()) {
        GMUserFileSystem::prepareToMount();  // before the index makes this process large
        Opened result = openXARFile(xarFileName);
        opened_ = std::move(result.delegate);
        why_ = std::move(result.why);
    }
    if (!opened_) return false;
    const std::string fileName = fileNameOf(xarFileName);
    const std::vector<std::string> options = mountOptionsFor(fileName);
    const std::string mountPoint = mountPointFor(fileName);
    fs_ = std::make_unique<GMUserFileSystem>(std::move(opened_), true);
    fs_->mountAtPath(mountPoint, options);
    return true;
}

void PeltoController::unmount(Release release) {
    if (!fs_)
        return;
    fs_->unmount();
    std::unique_ptr<GMUserFileSystemOperations> delegate = fs_->delegate();
    fs_.reset();
    if (release == Release::InBackground && delegate) {
        std::shared_ptr<GMUserFileSystemOperations> owned = std::move(delegate);
        // Without a thread the last copy goes here, on this one.
        detachNewThread([owned]() mutable { owned.reset(); });
        return;
    }
    delegate.reset();
}
