// Opening an archive for its volume: the checks that tell the user why a file cannot be
// opened, and the delegate, which reads the whole index; off the main thread, so that a
// large index or a hung filesystem holds nothing up.
#pragma once

#include <functional>
#include <memory>
#include <string>

class Pelto;

struct OpenedArchive {
    std::unique_ptr<Pelto> delegate;  // nothing when it cannot be opened
    std::string why;                  // why not, in words for the user
};

// Opens it here, on this thread. Nothing leaves it as an exception.
OpenedArchive openArchive(const std::string &path);

// Opens it on a thread of its own, then calls opened with the outcome on the main thread.
// Nothing waits for that thread: if the process ends first, opened never runs.
void openArchiveInBackground(const std::string &path, std::function<void(OpenedArchive)> opened);
