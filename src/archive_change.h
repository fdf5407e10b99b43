// Whether a volume's archive file is still the one its index was read from. Every read of
// file data or of an extended attribute asks once its bytes are in hand and fails when the
// file has changed; the first such answer is logged, once.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include <xar/xar.h>

class ArchiveChangeWatch {
public:
    explicit ArchiveChangeWatch(std::string archivePath) : archivePath_(std::move(archivePath)) {}

    // One fstat of the archive's descriptor.
    bool unchanged(xar_t archive);

private:
    std::string archivePath_;
    std::atomic<bool> reported_ = false;
};
