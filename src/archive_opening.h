// Opening an archive for its volume: the checks that tell the user why a file cannot be
// opened, and the delegate, which reads the whole index (and, to show payloads as folders,
// indexes each payload too); off the main thread, so that a large index or a hung
// filesystem holds nothing up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <UserFileSystem/GMUserFileSystem.h>

#include "archive_view.h"

struct OpenedArchive {
    std::unique_ptr<GMUserFileSystemOperations> delegate;  // nothing when it cannot be opened
    std::string why;                                      // why not, in words for the user
    // What the user should know of an archive that opened: each payload that stays a file
    // in the folders view, and why ("Payload: it is an Apple Archive").
    std::vector<std::string> notices;
};

// Opens it here, on this thread. Nothing leaves it as an exception. cancel, once set, makes
// the payloads' indexing end soon (and the delegate serve them no more).
OpenedArchive openArchive(const std::string &path, ArchiveView view = ArchiveView::PayloadsAsFiles,
                          std::shared_ptr<std::atomic<bool>> cancel = nullptr);

// Opens it on a thread of its own, then calls opened with the outcome on the main thread.
// Nothing waits for that thread: if the process ends first, opened never runs.
void openArchiveInBackground(const std::string &path, ArchiveView view, std::shared_ptr<std::atomic<bool>> cancel,
                             std::function<void(OpenedArchive)> opened);
