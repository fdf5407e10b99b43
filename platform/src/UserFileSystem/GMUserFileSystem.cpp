#include <UserFileSystem/GMUserFileSystem.h>

#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <Foundation/NSNotificationCenter.h>
#include <Foundation/NSThread.h>

#include "fuse_mount.h"
#include "mount_options.h"
#include "mount_point.h"
#include "mount_watchdog.h"
#include "page_invalidator.h"
#include "read_ahead.h"
#include "session_loop.h"
#include "store_ahead.h"
#include "volume_operations.h"

namespace {

constexpr unsigned kThreadSafeWorkers = 8;
// Busy workers beget more up to this many, so that slow reads never hold up the rest.
constexpr unsigned kMostWorkers = 64;


// Every host with a mount thread, so that the volumes go when the process exits.
class LiveHosts {
public:
    static LiveHosts &shared() {
        static LiveHosts hosts;
        static std::once_flag atExit;
        std::call_once(atExit, [] { std::atexit([] { shared().unmountAll(); }); });
        return hosts;
    }
    void add(GMUserFileSystem *host) {
        std::lock_guard lock(mutex_);
        hosts_.insert(host);
    }
    void remove(GMUserFileSystem *host) {
        std::lock_guard lock(mutex_);
        hosts_.erase(host);
    }

private:
    void unmountAll() {
        std::set<GMUserFileSystem *> hosts;
        {
            std::lock_guard lock(mutex_);
            hosts = hosts_;
        }
        for (GMUserFileSystem *host : hosts)
            host->unmount();
    }

    std::mutex mutex_;
    std::set<GMUserFileSystem *> hosts_;
};

// Always queued, so that no notification reaches an observer before mountAtPath returns.
void postOnMainThread(std::string_view name, const GMUserFileSystem *sender,
                      std::map<std::string, std::string> userInfo) {
    queueOnMainThread([name = std::string(name), sender, userInfo = std::move(userInfo)]() mutable {
        NSNotificationCenter::defaultCenter().postNotificationName(std::move(name), sender, std::move(userInfo));
    });
}

// Blocks the termination signals on threads started meanwhile: they belong to the
// application's main loop.
class TerminationSignalsBlocked {
public:
    TerminationSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&blocked, signal);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    TerminationSignalsBlocked(const TerminationSignalsBlocked &) = delete;
    TerminationSignalsBlocked &operator=(const TerminationSignalsBlocked &) = delete;

private:
    sigset_t previous_;
};

struct FuseArgs {
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    FuseArgs() = default;
    FuseArgs(const FuseArgs &) = delete;
    FuseArgs &operator=(const FuseArgs &) = delete;
    ~FuseArgs() { fuse_opt_free_args(&args); }
};

// Mounts the session's volume on the checked directory. Where the process may mount, the
// volume is made detached, the watchdog told which it is, and then it is attached onto the
// directory's descriptor: nothing can see it before the watchdog knows it, and no change of
// the path can move it. Elsewhere fusermount3 mounts it by path; it refuses a symbolic link
// there and mounts only where the user may write.
bool mountSession(fuse_session *session, const std::vector<std::string> &options, const MountPoint &mountPoint,
                  mount_watchdog::Registration &watch, VolumeIdentity &volume, bool &throughFusermount,
                  std::string &reason) {
    DetachedVolume detached;
    int code = 0;
    if (makeDetachedVolume(options, detached, code, reason)) {
        if (!volumeIdentity(detached.mount.get(), "", volume)) {
            reason = std::string("the new volume cannot be told apart: ") + strerror(errno);
            return false;
        }
        watch.watchVolume(volume);
        // libfuse takes a device named /dev/fd/N as mounted by its caller.
        const std::string device = "/dev/fd/" + std::to_string(detached.device.get());
        if (fuse_session_mount(session, device.c_str()) != 0) {
            reason = "libfuse refused the volume";
            return false;
        }
        detached.device.release();  // the session's now
        if (!attachVolume(detached.mount.get(), mountPoint.directory())) {
            reason = errno == ENOENT ? "was removed while it was being mounted" : strerror(errno);
            return false;
        }
        // A rename of the directory under way since before the attach still moves it, with
        // the volume, after the attach: only once it has ended does the name tell.
        awaitRenamesIn(mountPoint.parent());
        VolumeIdentity there;
        if (!volumeIdentity(mountPoint.parent(), mountPoint.name(), there) || !isSameVolume(volume, there)) {
            // The directory was renamed before the volume was attached to it, or meanwhile.
            detachMountAt(detached.mount.get(), mountPoint.fullPath().c_str());
            reason = "was moved while it was being mounted";
            return false;
        }
        return true;
    }
    if (code != EPERM)
        return false;
    throughFusermount = true;
    watch.watchVolume({});
    if (fuse_session_mount(session, mountPoint.fullPath().c_str()) != 0) {
        reason = "the kernel refused the mount";
        return false;
    }
    awaitRenamesIn(mountPoint.parent());  // as above
    VolumeIdentity parent;
    if (!volumeIdentity(mountPoint.parent(), mountPoint.name(), volume) ||
        !volumeIdentity(mountPoint.parent(), "", parent) || volume.mountId == parent.mountId) {
        fuse_session_unmount(session);
        reason = "the volume is not at the mount point";
        return false;
    }
    watch.watchVolume(volume);
    return true;
}

}  // namespace

struct GMUserFileSystem::Impl {
    GMUserFileSystem *host;
    std::unique_ptr<GMUserFileSystemOperations> delegate;
    bool isThreadSafe;
    std::mutex mutex;      // guards the thread and the stop descriptor
    std::thread mountThread;
    int stopFd = -1;       // an eventfd; readable once a stop is asked
    PageInvalidator pages;
    StoreAhead storeAhead;

    void serve(std::string mountPath, std::vector<std::string> options);
    void fail(const std::string &mountPath, const std::string &reason);
};

void GMUserFileSystem::Impl::fail(const std::string &mountPath, const std::string &reason) {
    std::fprintf(stderr, "pelto: cannot mount %s\n", reason.c_str());
    postOnMainThread(kGMUserFileSystemMountFailed, host,
                     {{std::string(kGMUserFileSystemMountPathKey), mountPath},
                      {std::string(kGMUserFileSystemErrorKey), reason}});
}

void GMUserFileSystem::Impl::serve(std::string mountPath, std::vector<std::string> options) {
    mount_watchdog::Registration watch;  // outlives the mount point, which it watches
    MountPoint mountPoint;
    std::string reason;
    if (!mountPoint.prepare(mountPath, watch, reason)) {
        mountPoint.release();
        fail(mountPath, reason);
        return;
    }
    const std::vector<std::string> optionList = mountOptionList(options);
    FuseArgs args;
    fuse_opt_add_arg(&args.args, "pelto");
    fuse_opt_add_arg(&args.args, "-o");
    fuse_opt_add_arg(&args.args, escapedOptionString(optionList).c_str());
    fuse_opt_add_arg(&args.args, "-o");
    fuse_opt_add_arg(&args.args, ("max_read=" + std::to_string(kLargestRead)).c_str());

    VolumeContext context(*delegate, isThreadSafe, [this, mountPath] {
        postOnMainThread(kGMUserFileSystemDidMount, host, {{std::string(kGMUserFileSystemMountPathKey), mountPath}});
    });
    fuse_session *session = fuse_session_new(&args.args, &volumeOperations(), sizeof(fuse_lowlevel_ops), &context);
    if (!session) {
        mountPoint.release();
        fail(mountPath, mountPath + ": the mount options were refused");
        return;
    }
    context.pages = &pages;
    pages.serve(session);
    context.storeAheadWith(storeAhead, session);
    VolumeIdentity volume;
    bool throughFusermount = false;
    if (!mountSession(session, optionList, mountPoint, watch, volume, throughFusermount, reason)) {
        fuse_session_destroy(session);
        mountPoint.release();
        fail(mountPath, mountPath + ": " + reason);
        return;
    }
    // Not at init: the kernel applies the init reply's read-ahead after it.
    context.firstOpen = [device = volume.device] { raiseReadAhead(device, kLargestRead / 1024); };
    // Unmounted from outside (umount -f, an aborted connection): what is still being answered,
    // such as a long decode, ends as it would at unmount().
    runSessionLoop(session, stopFd, isThreadSafe ? kThreadSafeWorkers : 1, isThreadSafe ? kMostWorkers : 1,
                   [this] { delegate->willUnmount(); });
    pages.stop();  // the kernel ended the session, or unmount() has stopped it already
    storeAhead.stop();
    if (throughFusermount)
        fuse_session_unmount(session);  // by path, as fusermount3 mounted it
    else
        detachVolume(mountPoint.parent(), mountPoint.name(), mountPoint.fullPath().c_str(), volume, false);
    fuse_session_destroy(session);
    mountPoint.release();
    postOnMainThread(kGMUserFileSystemDidUnmount, host, {{std::string(kGMUserFileSystemMountPathKey), mountPath}});
}

bool GMUserFileSystemOperations::openFileAtPath(std::string_view, int, std::shared_ptr<GMUserData> &,
                                                std::optional<NSError> &error) {
    error = NSError::posixError(ENOSYS);
    return false;
}

ssize_t GMUserFileSystemOperations::readFileAtPath(std::string_view, GMUserData *, char *, size_t, off_t,
                                                   std::optional<NSError> &error) {
    error = NSError::posixError(ENOSYS);
    return -1;
}

void GMUserFileSystemOperations::releaseFileAtPath(std::string_view, GMUserData *) {}

bool GMUserFileSystemOperations::fileRangeForReadAtPath(std::string_view, GMUserData *, size_t, off_t,
                                                        GMFileRange &, std::optional<NSError> &error) {
    error = std::nullopt;
    return false;
}

bool GMUserFileSystemOperations::confirmFileRangeAtPath(std::string_view, GMUserData *, std::optional<NSError> &error) {
    error = std::nullopt;
    return true;
}

GMUserFileSystem::GMUserFileSystem(std::unique_ptr<GMUserFileSystemOperations> delegate, bool isThreadSafe)
    : impl_(std::make_unique<Impl>()) {
    impl_->host = this;
    impl_->delegate = std::move(delegate);
    impl_->isThreadSafe = isThreadSafe;
}

GMUserFileSystem::~GMUserFileSystem() { unmount(); }

void GMUserFileSystem::mountAtPath(const std::string &mountPath, const std::vector<std::string> &options) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->mountThread.joinable() || !impl_->delegate)
        return;  // one mount per host
    impl_->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->stopFd < 0) {
        impl_->fail(mountPath, mountPath + ": no event descriptor");
        return;
    }
    LiveHosts::shared().add(this);
    TerminationSignalsBlocked blocked;
    try {
        impl_->mountThread = std::thread(&Impl::serve, impl_.get(), mountPath, options);
    } catch (const std::system_error &) {
        LiveHosts::shared().remove(this);
        impl_->fail(mountPath, mountPath + ": no thread to serve it");
    }
}

void GMUserFileSystem::prepareToMount() { mount_watchdog::start(); }

void GMUserFileSystem::unmount() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->mountThread.joinable()) {
        // Long reads in progress end soon, so the workers can be joined at once. The reads
        // that fail for it say nothing of their files, whose pages may stay; a drop of pages
        // in progress ends while the workers still answer the reads it waits for.
        impl_->pages.stopTaking();
        impl_->delegate->willUnmount();
        impl_->pages.stop();
        impl_->storeAhead.stop();  // a store may wait for reads that the workers answer
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(impl_->stopFd, &one, sizeof one);
        impl_->mountThread.join();
        LiveHosts::shared().remove(this);
    }
    if (impl_->stopFd >= 0) {
        close(impl_->stopFd);
        impl_->stopFd = -1;
    }
}

std::unique_ptr<GMUserFileSystemOperations> GMUserFileSystem::delegate() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->mountThread.joinable())
        return nullptr;  // still serving
    return std::move(impl_->delegate);
}
