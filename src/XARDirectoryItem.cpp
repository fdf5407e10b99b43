#include "XARDirectoryItem.h"

#include <cstring>
#include <ctime>

NSFileAttributeType makeXARTypeFromStr(const char *str) {
    struct Row {
        const char *text;
        NSFileAttributeType type;
    };
    static constexpr Row kRows[] = {
        {"file", NSFileTypeRegular},
        {"directory", NSFileTypeDirectory},
        {"fifo", NSFileTypeUnknown},
        {"character special", NSFileTypeCharacterSpecial},
        {"block special", NSFileTypeBlockSpecial},
        {"socket", NSFileTypeSocket},
    };
    if (!str) return NSFileTypeUnknown;
    for (const Row &row : kRows)
        if (std::strcmp(str, row.text) == 0) return row.type;
    return NSFileTypeUnknown;
}

NSDate makeNSDateFromXARDate(const char *str) {
    std::tm parts{};
    if (str) strptime(str, "%FT%T", &parts);
    return NSDate::dateWithTimeIntervalSince1970(static_cast<double>(timegm(&parts)));
}

std::shared_ptr<XARDirectoryItem> XARDirectoryItem::fromXARFile(xar_file_t xarFile) {
    return std::make_shared<XARDirectoryItem>(xarFile);
}

std::shared_ptr<XARDirectoryItem> XARDirectoryItem::createFakeRoot() {
    return std::make_shared<XARDirectoryItem>(FakeRootKey{});
}

XARDirectoryItem::XARDirectoryItem(xar_file_t xarFile) : xarFile_(xarFile) {
    if (!xarFile) return;
    fPath_.reset(xar_get_path(xarFile));

    xar_prop_get(xarFile, "name", &fName_);
    if (fName_) fileName_ = fName_;

    const char *type = nullptr;
    xar_prop_get(xarFile, "type", &type);
    if (type) fType_ = makeXARTypeFromStr(type);
    // Every member of a hard-link set is a regular file, whichever of them holds the data.
    if (type && std::strcmp(type, "hardlink") == 0) {
        fType_ = NSFileTypeRegular;
        hardLink_ = true;
    }

    xar_prop_get(xarFile, "mode", &fMode_);

    const char *size = nullptr;
    // An empty <size/> is found without a text: read it as no digits.
    if (xar_prop_get(xarFile, "data/size", &size) == 0 && size)
        fileSize_ = static_cast<uint64_t>(std::strtoll(size, nullptr, 10));

    xar_prop_get(xarFile, "mtime", &fileModificationDate_);

    if (fType_ == NSFileTypeDirectory) contents_ = std::make_unique<Children>();
}

XARDirectoryItem::XARDirectoryItem(FakeRootKey)
    : fName_("/"),
      fileName_("/"),
      fPath_(strdup("/")),
      fType_(NSFileTypeDirectory),
      contents_(std::make_unique<Children>()) {}

void XARDirectoryItem::addContents(std::shared_ptr<XARDirectoryItem> child) {
    if (!contents_ || !child) return;
    auto &slot = (*contents_)[child->fileName_];
    slot = std::move(child);
}

const std::vector<std::string> &XARDirectoryItem::getContentNames() {
    std::call_once(contentNamesOnce_, [this] {
        auto names = std::make_unique<std::vector<std::string>>();
        if (contents_) {
            names->reserve(contents_->size());
            for (const auto &entry : *contents_) names->push_back(entry.first);
        }
        contentNames_ = std::move(names);
    });
    return *contentNames_;
}

void XARDirectoryItem::setHardLinkOriginal(std::shared_ptr<XARDirectoryItem> original) {
    if (!original || original.get() == this) return;
    fileSize_ = original->fileSize_;
    hardLinkSet_ = std::make_unique<HardLinkSet>(HardLinkSet{std::move(original)});
}

void XARDirectoryItem::setHardLinkSet(uint64_t number, uint32_t count) {
    hardLinkSet_ = std::make_unique<HardLinkSet>(HardLinkSet{nullptr, number, count});
}

const NSFileAttributes &XARDirectoryItem::getFileAttributes() {
    if (hardLinkSet_ && hardLinkSet_->original) return hardLinkSet_->original->getFileAttributes();
    std::call_once(fileAttributesOnce_, [this] {
        auto attributes = std::make_unique<NSFileAttributes>();
        attributes->NSFileType = fType_;
        if (fType_ == NSFileTypeRegular) attributes->NSFileSize = static_cast<int64_t>(fileSize_);
        if (fileModificationDate_)
            attributes->NSFileModificationDate = makeNSDateFromXARDate(fileModificationDate_);
        if (fMode_) attributes->NSFilePosixPermissions = std::strtol(fMode_, nullptr, 8);
        fileAttributes_ = std::move(attributes);
    });
    return *fileAttributes_;
}
