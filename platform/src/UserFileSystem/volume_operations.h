// The kernel's requests on a volume (libfuse's low-level API): each asks the delegate by
// volume path and turns its answer into the reply. Nothing thrown leaves a request.
#pragma once

#include <atomic>
#include <functional>

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <Foundation/NSFileAttributes.h>
#include <UserFileSystem/GMUserFileSystem.h>

#include "inode_table.h"

// What the requests reach through the session's user data.
struct VolumeContext {
    VolumeContext(GMUserFileSystemOperations &delegate, bool readAhead, std::function<void()> didInit)
        : delegate(delegate), didInit(std::move(didInit)), inodes(delegate, readAhead) {}

    GMUserFileSystemOperations &delegate;
    std::function<void()> didInit;  // called once the kernel has set the volume up
    InodeTable inodes;
    std::atomic<bool> opendirOptional = false;  // set at init, before any other request
};

const fuse_lowlevel_ops &volumeOperations();

// Type bits from the file type alone, permission bits masked to 07777 (0555 for a
// directory and 0444 otherwise when absent), times from the modification date.
void statFromAttributes(const NSFileAttributes &attributes, struct stat &st);
// Whether the kernel takes the name in a listing: not empty, ".", ".." or holding "/",
// and no longer than it allows.
bool isListableName(std::string_view name);
