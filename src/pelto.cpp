#include "pelto.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "memory_release.h"

namespace {

// An open of a small entry: which entry's contents its reads take from the cache (a hard
// link's original's, so that every name of a set shares one copy).
struct SmallFile : GMUserData {
    const void *entry = nullptr;
};

// An open of a large entry: the entry's shared reader.
struct LargeFile : GMUserData {
    std::shared_ptr<xar::EntryReader> reader;
};

}  // namespace

std::unique_ptr<Pelto> Pelto::fromXARFile(const char *path) { return std::make_unique<Pelto>(path); }

XARDirectoryItem *Pelto::itemAtPath(std::string_view path, std::optional<NSError> &error) const {
    XARDirectoryItem *item = xarContents_ ? xarContents_->getItemAtPath(path) : nullptr;
    if (!item)
        error = NSError::posixError(ENOENT);
    return item;
}

Pelto::Pelto(const char *path, size_t smallFileBytes)
    : archiveChange_(path ? path : ""), smallFiles_(smallFileBytes) {
    if (path)
        xar_ = xar_open(path, 0);
    if (!xar_)
        return;
    // The root, and entries that record no date, are dated like the archive file itself.
    std::optional<NSDate> archiveDate;
    struct stat st{};
    if (stat(path, &st) == 0)
        archiveDate = NSDate{static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
    xarContents_ = XARDirectoryStructure::fromXAR(xar_, archiveDate);
    extendedAttributes_ = xar_ea_present(xar_);
    valid_ = true;
    // Reading the TOC leaves much freed scratch memory behind; give it back to the system
    // before the volume is served for hours.
    giveFreedMemoryBack();
}

Pelto::~Pelto() {
    smallFiles_.clear();  // before the memory is given back below
    attributeIndexes_.reset();  // it holds the archive's texts
    // Closed before the index goes; nothing the index frees uses the library's texts.
    if (xar_)
        xar_close(xar_);
    xarContents_.reset();
    // The archive, its index and what the volume's threads used are freed: give the memory
    // back, or a process that mounts again and again keeps each thread's allocator cache.
    giveFreedMemoryBack();
}

const std::vector<std::string> *Pelto::contentsOfDirectoryAtPath(std::string_view path,
                                                                 std::optional<NSError> &error) {
    XARDirectoryItem *item = itemAtPath(path, error);
    if (!item)
        return nullptr;
    if (item->fileType() != NSFileTypeDirectory) {
        error = NSError::posixError(ENOTDIR);
        return nullptr;
    }
    error = std::nullopt;
    return &item->getContentNames();
}

const NSFileAttributes *Pelto::attributesOfItemAtPath(std::string_view path, std::optional<NSError> &error) {
    XARDirectoryItem *item = itemAtPath(path, error);
    if (!item)
        return nullptr;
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
        // A hard link whose original is missing has no data to answer, not an empty file.
        if (status != 0 && item->isHardLink())
            return std::nullopt;
        return NSData();
    }
    // Only a block the extraction made is wrapped; the library makes it exactly the
    // recorded size long, or makes none.
    if (status != 0 || !block)
        return std::nullopt;
    return NSData::dataWithBytesNoCopy(block, size);
}

bool Pelto::openFileAtPath(std::string_view path, int, std::shared_ptr<GMUserData> &userData,
                           std::optional<NSError> &error) {
    XARDirectoryItem *item = itemAtPath(path, error);
    if (!item)
        return false;
    xar_file_t file = item->getXARFile();
    if (file && item->fileSize() >= kStreamingSize) {
        std::string why;
        auto large = std::make_shared<LargeFile>();
        large->reader = xar::EntryReader::open(xar_, file, why);
        if (!large->reader) {
            if (why == "corrupt" && archiveUnchanged())
                largeFailures_.reportCorrupt(std::string(path));
            error = NSError::posixError(EIO);
            return false;
        }
        userData = std::move(large);
    } else {
        auto small = std::make_shared<SmallFile>();
        // A hard link's original's, so that every name of a set reads one copy. A member
        // whose original is missing cannot be read, though the kernel would never read it
        // (it shows no size): the open says so.
        if (file && !(small->entry = xar_hardlink_original(xar_, file))) {
            error = NSError::posixError(EIO);
            return false;
        }
        userData = std::move(small);
    }
    error = std::nullopt;
    return true;
}

ssize_t Pelto::readFileAtPath(std::string_view path, GMUserData *userData, char *buffer, size_t size,
                              off_t offset, std::optional<NSError> &error) {
    if (offset < 0) {
        error = NSError::posixError(EINVAL);
        return -1;
    }
    if (auto *large = dynamic_cast<LargeFile *>(userData)) {
        const int64_t n = large->reader->read(static_cast<uint64_t>(offset),
                                              {reinterpret_cast<uint8_t *>(buffer), size});
        if (n < 0) {
            noteFailure(std::string(path), *large->reader);
            error = NSError::posixError(EIO);
            return -1;
        }
        if (!archiveUnchanged()) {
            error = NSError::posixError(EIO);
            return -1;
        }
        return static_cast<ssize_t>(n);
    }
    auto *small = dynamic_cast<SmallFile *>(userData);
    if (!small) {
        error = NSError::posixError(EIO);
        return -1;
    }
    if (!small->entry)
        return 0;  // the synthetic root holds nothing
    // Fetched by the read, not at the open: a re-open that the page cache serves then costs
    // no extraction. Held for this read only, so that opens never pin whole copies.
    const SmallFileCache::Bytes contents = smallFiles_.fetch(small->entry, [&] { return contentsAtPath(path); });
    if (!contents || !archiveUnchanged()) {
        error = NSError::posixError(EIO);
        return -1;
    }
    const size_t length = contents->length();
    if (static_cast<uint64_t>(offset) >= length)
        return 0;
    const size_t count = std::min(size, length - static_cast<size_t>(offset));
    std::memcpy(buffer, static_cast<const char *>(contents->bytes()) + offset, count);
    return static_cast<ssize_t>(count);
}

void Pelto::releaseFileAtPath(std::string_view, GMUserData *) {
    // The user data goes with the host's hold on it; a reader outlives its last open only
    // as the reader library keeps it.
}

bool Pelto::fileRangeForReadAtPath(std::string_view path, GMUserData *userData, size_t size, off_t offset,
                                   GMFileRange &range, std::optional<NSError> &error) {
    error = std::nullopt;
    auto *large = dynamic_cast<LargeFile *>(userData);
    if (!large || offset < 0)
        return false;
    const std::optional<xar::EntryReader::FileRange> stored = large->reader->storedRange();
    if (!stored)
        return false;
    const uint64_t total = large->reader->size(), at = static_cast<uint64_t>(offset);
    const uint64_t length = at >= total ? 0 : std::min<uint64_t>(size, total - at);
    if (length > 0 && !large->reader->willServe(at, length)) {
        noteFailure(std::string(path), *large->reader);
        error = NSError::posixError(EIO);
        return false;
    }
    range = GMFileRange{stored->fd, stored->offset + at, static_cast<size_t>(length)};
    return true;
}

bool Pelto::confirmFileRangeAtPath(std::string_view, GMUserData *, std::optional<NSError> &error) {
    if (archiveUnchanged())
        return true;
    error = NSError::posixError(EIO);
    return false;
}

void Pelto::willUnmount() {
    unmounting_ = true;
    xar::EntryReader::cancelAll(xar_);
}

void Pelto::noteFailure(const std::string &path, const xar::EntryReader &reader) {
    if (archiveUnchanged())
        largeFailures_.noteFailure(path, reader);
}

std::optional<std::string> Pelto::destinationOfSymbolicLinkAtPath(std::string_view path,
                                                                  std::optional<NSError> &error) {
    XARDirectoryItem *item = itemAtPath(path, error);
    if (!item)
        return std::nullopt;
    if (item->getFileAttributes().typeBeyond != NSFileTypeBeyond::SymbolicLink) {
        error = NSError::posixError(EINVAL);
        return std::nullopt;
    }
    const char *target = nullptr;
    xar_prop_get(item->getXARFile(), "link", &target);
    if (!target) {
        error = NSError::posixError(EIO);  // a link without its text
        return std::nullopt;
    }
    return std::string(target);
}

namespace {

// The entry whose <ea> elements are the item's: a hard link's original's, nullptr for none.
xar_file_t attributeHolder(xar_t xar, XARDirectoryItem *item) {
    xar_file_t file = item->getXARFile();
    return file ? xar_hardlink_original(xar, file) : nullptr;
}

}  // namespace

const std::vector<std::string_view> *Pelto::extendedAttributesOfItemAtPath(std::string_view path,
                                                                           std::optional<NSError> &error) {
    XARDirectoryItem *item = itemAtPath(path, error);
    if (!item)
        return nullptr;
    static const std::vector<std::string_view> none;
    xar_file_t holder = attributeHolder(xar_, item);
    return holder ? &attributeIndexes_->of(holder).names() : &none;
}

std::optional<NSData> Pelto::valueOfExtendedAttribute(std::string_view name, std::string_view path,
                                                      uint64_t position, const GMRequest &request,
                                                      std::optional<NSError> &error) {
    XARDirectoryItem *item = itemAtPath(path, error);
    if (!item)
        return std::nullopt;
    xar_file_t holder = attributeHolder(xar_, item);
    const xar::ExtendedAttributes::Attribute *attribute = holder ? attributeIndexes_->of(holder).find(name) : nullptr;
    if (!attribute) {
        error = NSError::posixError(ENODATA);
        return std::nullopt;
    }
    if (!attribute->size) {
        error = NSError::posixError(EIO);
        return std::nullopt;
    }
    // Linux takes no more; the size is the TOC's, so a hostile one costs nothing.
    if (*attribute->size > kGMLargestAttributeValue) {
        error = NSError::posixError(E2BIG);
        return std::nullopt;
    }
    char *block = nullptr;
    size_t size = 0;
    const auto stopped = [&] { return unmounting_.load() || request.interrupted(); };
    const xar::AttributeExtraction outcome = xar::extractAttribute(xar_, holder, *attribute, stopped, &block, &size);
    if (outcome == xar::AttributeExtraction::Stopped) {
        error = NSError::posixError(EINTR);
        return std::nullopt;
    }
    if (outcome != xar::AttributeExtraction::Done || !archiveUnchanged()) {
        std::free(block);  // none on failure; from a changed archive, anything
        error = NSError::posixError(EIO);
        return std::nullopt;
    }
    if (position >= size) {
        std::free(block);
        return NSData();
    }
    if (position > 0) {
        std::memmove(block, block + position, size - position);
        size -= position;
    }
    return NSData::dataWithBytesNoCopy(block, size);
}
