/*
 * Turns a path into either a usable delegate or a reason to show the user. The file is checked
 * first, then the index is built, and exceptions on the way become reasons. The background form
 * runs the same steps on another thread and queues the outcome for the main one.
 */
#include "archive_opening.h"

#include <new>

#include <Foundation/NSThread.h>

#include "archive_path.h"
#include "memory_release.h"
#include "pelto.h"

OpenedArchive openArchive(const std::string &path) {
    OpenedArchive result;
    if (!checkArchiveFile(path, result.why))
        return result;
    try {
        result.delegate = Pelto::fromXARFile(path.c_str());
    } catch (const std::bad_alloc &) {
        result.why = "its index does not fit in this machine's memory";
        return result;
    } catch (...) {
        result.why = "it could not be read";
        return result;
    }
    // A failed xar_open throws nothing: it leaves valid() false, so the delegate is dropped here.
    if (!result.delegate->valid()) {
        result.delegate.reset();
        result.why = "it is not a XAR archive, or it is damaged";
    }
    return result;
}

void openArchiveInBackground(const std::string &path, std::function<void(OpenedArchive)> opened) {
    prepareAllocator();  // the delegate trims the heap once its index is built
    auto handOver = [opened](OpenedArchive result) {
        // Shared, for std::function must be copyable.
        auto shared = std::make_shared<OpenedArchive>(std::move(result));
        queueOnMainThread([opened, shared] { opened(std::move(*shared)); });
    };
    if (!detachNewThread([path, handOver] { handOver(openArchive(path)); }))
        handOver(OpenedArchive{nullptr, "no thread to open it on"});
}
