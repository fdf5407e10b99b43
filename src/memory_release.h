// Giving memory back to the system: a process that serves a volume for hours, and mounts
// again and again, should not keep what an index or a thread's allocator cache once took.
#pragma once

#include <memory>

#include <UserFileSystem/GMUserFileSystem.h>

// Returns the heap's free memory to the system (glibc keeps freed memory in its arenas).
void giveFreedMemoryBack();

// Sets the allocator up on this thread, once per process. glibc's allocator sets itself up
// on the first thread that uses it; where a sanitizer's allocator stands in for it, that
// first use would be two trims at once on threads opening archives, which corrupts glibc's
// count of an arena's threads. Called on the main thread before any archive is opened.
void prepareAllocator();

// Lets a delegate go on a thread of its own (a large index takes seconds to free), or here
// when there is no thread to be had.
void releaseInBackground(std::unique_ptr<GMUserFileSystemOperations> delegate);
