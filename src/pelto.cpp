#include "pelto.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>

std::unique_ptr<Pelto> Pelto::fromXARFile(const char *path) { return std::make_unique<Pelto>(path); }

Pelto::Pelto(const char *path) {
    if (path)
        xar_ = xar_open(path, 0);
    if (!xar_)
        return;
    xarContents_ = XARDirectoryStructure::fromXAR(xar_);
    valid_ = true;
    // Reading the TOC leaves much freed scratch memory behind; give it back to the system
    // before the volume is served for hours.
    malloc_trim(0);
}

Pelto::~Pelto() {
    // Closed before the index goes; nothing the index frees uses the library's texts.
    if (xar_)
        xar_close(xar_);
    xarContents_.reset();
    // The archive, its index and what the volume's threads used are freed: give the memory
    // back, or a process that mounts again and again keeps each thread's allocator cache.
    malloc_trim(0);
}

const std::vector<std::string> *Pelto::contentsOfDirectoryAtPath(std::string_view path,
                                                                 std::optional<NSError> &error) {
    XARDirectoryItem *item = xarContents_ ? xarContents_->getItemAtPath(path) : nullptr;
    if (!item) {
        error = NSError::posixError(ENOENT);
        return nullptr;
    }
    if (item->fileType() != NSFileTypeDirectory) {
        error = NSError::posixError(ENOTDIR);
        return nullptr;
    }
    error = std::nullopt;
    return &item->getContentNames();
}

const NSFileAttributes *Pelto::attributesOfItemAtPath(std::string_view path, std::optional<NSError> &error) {
    XARDirectoryItem *item = xarContents_ ? xarContents_->getItemAtPath(path) : nullptr;
    if (!item) {
        error = NSError::posixError(ENOENT);
        return nullptr;
    }
    return &item->getFileAttributes();
}

std::optional<NSData> Pelto::contentsAtPath(std::string_view path) {
    XARDirectoryItem *item = xarContents_ ? xarContents_->getItemAtPath(path) : nullptr;
    if (!item)
        return std::nullopt;
    xar_file_t file = item->getXARFile();
    if (!file)
        return NSData();  // the synthetic root
    char *block = nullptr;
    int32_t status;
    {
        std::lock_guard lock(extractionMutex_);
        status = xar_extract_tobuffer(xar_, file, &block);
    }
    const uint64_t size = item->fileSize();
    if (size == 0) {
        std::free(block);
        return NSData();
    }
    // Only a block the extraction made is wrapped; the library makes it exactly the
    // recorded size long, or makes none.
    if (status != 0 || !block)
        return std::nullopt;
    return NSData::dataWithBytesNoCopy(block, size);
}
