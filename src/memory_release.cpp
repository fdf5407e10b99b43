#include "memory_release.h"

#include <malloc.h>

#include <mutex>

#include <Foundation/NSThread.h>

void giveFreedMemoryBack() { malloc_trim(0); }

void prepareAllocator() {
    static std::once_flag ready;
    std::call_once(ready, [] { malloc_trim(0); });
}

void releaseInBackground(std::unique_ptr<GMUserFileSystemOperations> delegate) {
    if (!delegate)
        return;
    std::shared_ptr<GMUserFileSystemOperations> owned = std::move(delegate);
    // Without a thread the last copy goes here, on this one.
    detachNewThread([owned]() mutable { owned.reset(); });
}
