/*
 * Turns a path into the delegate that serves its volume, in stages that each end early with a
 * reason in words: the file check, the archive's own index, then, for the folders view, an index
 * of the payloads wrapped around it. A result carries either a delegate or a reason. The
 * background form runs the same function on a detached thread and queues its outcome for the main
 * thread.
 */
#include "archive_opening.h"

#include <new>

#include <Foundation/NSThread.h>

#include "archive_path.h"
#include "expanded_view.h"
#include "memory_release.h"
#include "pelto.h"

OpenedArchive openArchive(const std::string &path, ArchiveView view, std::shared_ptr<std::atomic<bool>> cancel) {
    OpenedArchive result;
    if (!checkArchiveFile(path, result.why))
        return result;
    std::unique_ptr<Pelto> archive;
    try {
        archive = Pelto::fromXARFile(path.c_str());
    } catch (const std::bad_alloc &) {
        result.why = "its index does not fit in this machine's memory";
        return result;
    } catch (...) {
        result.why = "it could not be read";
        return result;
    }
    if (!archive->valid()) {
        result.why = "it is not a XAR archive, or it is damaged";
        return result;
    }
    if (view == ArchiveView::PayloadsAsFiles) {
        result.delegate = std::move(archive);
        return result;
    }
    try {
        // ExpandedView stores into this flag without a null check when it unmounts, so a caller
        // that passes none still needs one made here.
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        auto expanded = std::make_unique<ExpandedView>(std::move(archive), path, std::move(cancel));
        result.notices = expanded->unreadablePayloads();
        result.delegate = std::move(expanded);
    } catch (const std::bad_alloc &) {
        result.why = "its payloads' index does not fit in this machine's memory";
    } catch (...) {
        result.why = "its payloads could not be read";
    }
    return result;
}

void openArchiveInBackground(const std::string &path, ArchiveView view, std::shared_ptr<std::atomic<bool>> cancel,
                             std::function<void(OpenedArchive)> opened) {
    prepareAllocator();  // the delegate trims the heap once its index is built
    auto handOver = [opened](OpenedArchive result) {
        // Shared, for std::function must be copyable.
        auto shared = std::make_shared<OpenedArchive>(std::move(result));
        queueOnMainThread([opened, shared] { opened(std::move(*shared)); });
    };
    // The thread captures copies, since the caller's path may be gone before it runs. When no
    // thread starts, the failure takes the same queue, so opened is called in one way only.
    if (!detachNewThread([path, view, cancel, handOver] { handOver(openArchive(path, view, cancel)); }))
        handOver(OpenedArchive{nullptr, "no thread to open it on", {}});
}
