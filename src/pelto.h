// The delegate of one volume: owns one open archive and its index, and answers listings,
// attributes and whole-file contents from them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Foundation/NSData.h>
#include <Foundation/NSError.h>
#include <UserFileSystem/GMUserFileSystem.h>
#include <xar/xar.h>

#include "XARDirectoryStructure.h"

class Pelto : public GMUserFileSystemOperations {
public:
    static std::unique_ptr<Pelto> fromXARFile(const char *path);

    // Opens the archive and builds its whole index at once; with no path, or an archive
    // that cannot be opened, the delegate is invalid and every lookup finds nothing.
    explicit Pelto(const char *path);
    Pelto() : Pelto(nullptr) {}
    ~Pelto() override;
    Pelto(const Pelto &) = delete;
    Pelto &operator=(const Pelto &) = delete;

    bool valid() const { return valid_; }

    const std::vector<std::string> *contentsOfDirectoryAtPath(std::string_view path,
                                                              std::optional<NSError> &error) override;
    const NSFileAttributes *attributesOfItemAtPath(std::string_view path, std::optional<NSError> &error) override;
    // Extracts the entry anew on every call; nothing when an entry with data fails to extract.
    std::optional<NSData> contentsAtPath(std::string_view path) override;

private:
    xar_t xar_ = nullptr;
    std::unique_ptr<XARDirectoryStructure> xarContents_;
    bool valid_ = false;
    std::mutex extractionMutex_;  // extractions through one handle go one at a time
};
