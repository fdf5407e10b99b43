// The kernel's requests on a volume (libfuse's low-level API): each asks the delegate by
// volume path and turns its answer into the reply. Nothing thrown leaves a request.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <Foundation/NSFileAttributes.h>
#include <UserFileSystem/GMUserFileSystem.h>

#include "inode_table.h"
#include "open_file.h"
#include "page_invalidator.h"
#include "shared_opens.h"
#include "store_ahead.h"

// The files the kernel holds open; those it never released are freed with the volume.
// A read holds its file while it runs: the kernel may send the release as soon as it has
// the reply, before the reading thread is done with the file.
class OpenFiles {
public:
    OpenFile *add(std::unique_ptr<OpenFile> file) {
        std::lock_guard lock(mutex_);
        OpenFile *raw = file.get();
        files_.emplace(raw, std::move(file));
        return raw;
    }
    std::shared_ptr<OpenFile> find(OpenFile *file) {
        std::lock_guard lock(mutex_);
        const auto found = files_.find(file);
        return found == files_.end() ? nullptr : found->second;
    }
    void remove(OpenFile *file) {
        std::lock_guard lock(mutex_);
        files_.erase(file);
    }

private:
    std::mutex mutex_;
    std::unordered_map<OpenFile *, std::shared_ptr<OpenFile>> files_;
};

// What the requests reach through the session's user data.
struct VolumeContext {
    VolumeContext(GMUserFileSystemOperations &delegate, bool threadSafe, std::function<void()> didInit);
    // Has files stored ahead by `store` for the session, when the delegate wants it.
    void storeAheadWith(StoreAhead &store, fuse_session *session);

    GMUserFileSystemOperations &delegate;
    std::function<void()> didInit;  // called once the kernel has set the volume up
    InodeTable inodes;
    OpenFiles openFiles;
    // For a delegate that shares one open per file, and the files stored ahead for it; used
    // once the kernel has taken its no-open mode (openOptional, set at init).
    std::unique_ptr<SharedOpens> sharedOpens;
    StoreAhead *storeAhead = nullptr;  // set before the session is served
    std::atomic<bool> openOptional = false;
    std::atomic<bool> opendirOptional = false;  // set at init, before any other request
    std::function<void()> firstOpen;            // called once, at the first open of a file
    // The root's attributes once the delegate has given them (they never change): asked for
    // at every look at the root's extended attributes.
    std::atomic<const NSFileAttributes *> rootAttributes = nullptr;
    // Drops the cached pages of a file whose read failed, set before the session is served.
    PageInvalidator *pages = nullptr;
    std::once_flag firstOpenDone;
};

// The largest read asked of the kernel (its max_read, at mount and at init). A reply spliced
// from a file goes through a pipe, which an unprivileged process can grow to 1 MiB only, and
// libfuse wants room for the reply plus three pages in it. Sequential reads come that large
// once the read-ahead window is as large.
inline constexpr unsigned kLargestRead = 1008 * 1024;

const fuse_lowlevel_ops &volumeOperations();

// Type bits from the file type (for an unknown one, a symbolic link or fifo where the
// attributes say so), permission bits masked to 07777 (0555 for a directory and 0444
// otherwise when absent), the link count, a device's number, times from the modification
// date.
void statFromAttributes(const NSFileAttributes &attributes, struct stat &st);
// Whether the kernel takes the name in a listing: not empty, ".", ".." or holding "/",
// and no longer than it allows.
bool isListableName(std::string_view name);
