// The libfuse callbacks of a volume: each asks the delegate and turns its answer into what
// the kernel expects. Nothing thrown ever leaves a callback.
#pragma once

#include <functional>

#include <fuse.h>
#include <sys/stat.h>

#include <Foundation/NSFileAttributes.h>
#include <UserFileSystem/GMUserFileSystem.h>

// What the callbacks reach through fuse's private data.
struct VolumeContext {
    GMUserFileSystemOperations *delegate = nullptr;
    std::function<void()> didInit;  // called once the kernel has set the volume up
};

const fuse_operations &volumeOperations();

// Type bits from the file type alone, permission bits masked to 07777 (0555 for a
// directory and 0444 otherwise when absent), times from the modification date.
void statFromAttributes(const NSFileAttributes &attributes, struct stat &st);
// Whether the kernel takes the name in a listing: not empty, ".", ".." or holding "/",
// and no longer than it allows.
bool isListableName(std::string_view name);
