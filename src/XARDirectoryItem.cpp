/*
 * Turns one archive entry's properties into a volume's answers in two stages. The constructor
 * reads what the index needs and keeps the mode and date as the library's own text; the attributes
 * and the list of names are worked out on first request and then stay fixed. Children and hard
 * links must therefore be set before those first requests, and the archive must stay open as long
 * as the item is asked for attributes.
 */
#include "XARDirectoryItem.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

NSFileAttributeType makeXARTypeFromStr(const char *str) {
    struct Row {
        const char *text;
        NSFileAttributeType type;
    };
    // "fifo" maps to the unknown type, as does a text missing here such as "symlink";
    // addAttributesBeyond looks for both among the unknown ones and tells them apart by reading
    // the text again.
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
    // timegm takes the parts as UTC, where mktime would shift them by the local zone:
    // "1970-01-02T00:00:00" gives 86400.
    return NSDate::dateWithTimeIntervalSince1970(static_cast<double>(timegm(&parts)));
}

std::shared_ptr<XARDirectoryItem> XARDirectoryItem::fromXARFile(xar_file_t xarFile, std::optional<NSDate> undated) {
    return std::make_shared<XARDirectoryItem>(xarFile, undated);
}

std::shared_ptr<XARDirectoryItem> XARDirectoryItem::createFakeRoot(std::optional<NSDate> undated) {
    return std::make_shared<XARDirectoryItem>(FakeRootKey{}, undated);
}

// Allocates on first use, so code that only wants to look tests rare_ instead of calling this.
XARDirectoryItem::Rare &XARDirectoryItem::rare() {
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
}

XARDirectoryItem::XARDirectoryItem(xar_file_t xarFile, std::optional<NSDate> undated) : xarFile_(xarFile) {
    if (!xarFile) return;
    // The library hands over an allocated string, which fPath_ frees.
    fPath_.reset(xar_get_path(xarFile));

    xar_prop_get(xarFile, "name", &fName_);
    if (fName_) fileName_ = fName_;

    const char *type = nullptr;
    xar_prop_get(xarFile, "type", &type);
    if (type) fType_ = makeXARTypeFromStr(type);
    // Every member of a hard-link set is a regular file, whichever of them holds the data.
    if (type && std::strcmp(type, "hardlink") == 0) {
        // The table has no "hardlink", so the type was unknown until here.
        fType_ = NSFileTypeRegular;
        hardLink_ = true;
    }

    xar_prop_get(xarFile, "mode", &fMode_);
    // Only the presence of the property matters, so no place for its value is passed; 0 means
    // found.
    extendedAttributes_ = xar_prop_get(xarFile, "ea", nullptr) == 0;

    const char *size = nullptr;
    // An empty <size/> is found without a text: read it as no digits.
    if (xar_prop_get(xarFile, "data/size", &size) == 0 && size)
        fileSize_ = static_cast<uint64_t>(std::strtoll(size, nullptr, 10));

    xar_prop_get(xarFile, "mtime", &fileModificationDate_);
    // Kept only where it will be used, since it costs the entry a Rare.
    if (!fileModificationDate_ && undated) rare().undated = undated;

    // Having a map, even an empty one, is what makes addContents accept children.
    if (fType_ == NSFileTypeDirectory) contents_ = std::make_unique<Children>();
}

// The root has no archive entry behind it, so its path is a strdup copy: fPath_ frees what it
// holds, which a literal would not survive.
XARDirectoryItem::XARDirectoryItem(FakeRootKey, std::optional<NSDate> undated)
    : fName_("/"),
      fileName_("/"),
      fPath_(strdup("/")),
      fType_(NSFileTypeDirectory),
      contents_(std::make_unique<Children>()) {
    if (undated) rare().undated = undated;
}

void XARDirectoryItem::addContents(std::shared_ptr<XARDirectoryItem> child) {
    if (!contents_ || !child) return;
    // The slot is found before the move, because the key is read through child, which is null
    // afterwards.
    auto &slot = (*contents_)[child->fileName_];
    slot = std::move(child);
}

const std::vector<std::string> &XARDirectoryItem::getContentNames() {
    // Threads that arrive during the first call wait for it to finish. If building throws, nothing
    // is stored and the next call starts again. An item that is not a directory gets an empty
    // list; the order of names is the map's and means nothing.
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
    // An item that was its own original would send getFileAttributes into endless recursion and
    // keep itself alive for ever.
    if (!original || original.get() == this) return;
    // Copied so that fileSize() answers without following the link; the original's properties must
    // have been read by now.
    fileSize_ = original->fileSize_;
    rare().hardLinkOriginal = std::move(original);
}

void XARDirectoryItem::setHardLinkSet(uint32_t number, uint32_t count) {
    rare().hardLinkSet = number;
    rare().hardLinkCount = count;
}

namespace {

// A property's text, nullptr when absent or empty.
const char *property(xar_file_t file, const char *key) {
    const char *text = nullptr;
    xar_prop_get(file, key, &text);
    return text;
}

// A device's major or minor number; 0 when absent or not a plain decimal number, and past
// every limit when it is a decimal number too large to hold.
uint64_t deviceNumber(xar_file_t file, const char *key) {
    const char *text = property(file, key);
    if (!text) return 0;
    const char *end = text + std::strlen(text);
    uint64_t number = 0;
    const auto [stop, error] = std::from_chars(text, end, number);
    if (error == std::errc::result_out_of_range) return UINT64_MAX;
    // The whole text must be digits: "12" gives 12, while "12x" stops before the end and "-1" or
    // an empty text fails to parse, so each gives 0.
    return error == std::errc() && stop == end ? number : 0;
}

// Linux's device numbers: 12 bits of major, 20 of minor. Larger ones would be cut down onto
// another device's numbers.
constexpr uint64_t kLargestMajor = 4095, kLargestMinor = 1048575;

}  // namespace

const NSFileAttributes &XARDirectoryItem::getFileAttributes() {
    // Comes before call_once, so such a member never builds attributes of its own. The reference
    // stays valid because the member shares ownership of its original.
    if (rare_ && rare_->hardLinkOriginal) return rare_->hardLinkOriginal->getFileAttributes();
    std::call_once(fileAttributesOnce_, [this] {
        auto attributes = std::make_unique<NSFileAttributes>();
        attributes->NSFileType = fType_;
        // Other types get no size here; a symbolic link's is set in addAttributesBeyond.
        if (fType_ == NSFileTypeRegular) attributes->NSFileSize = static_cast<int64_t>(fileSize_);
        if (fileModificationDate_)
            attributes->NSFileModificationDate = makeNSDateFromXARDate(fileModificationDate_);
        else if (rare_ && rare_->undated)
            attributes->NSFileModificationDate = rare_->undated;
        // The text is octal: "0644" gives 420, which is rw-r--r--.
        if (fMode_) attributes->NSFilePosixPermissions = std::strtol(fMode_, nullptr, 8);
        // The root has no entry whose properties could be asked for.
        if (xarFile_) addAttributesBeyond(*attributes);
        fileAttributes_ = std::move(attributes);
    });
    return *fileAttributes_;
}

void XARDirectoryItem::addAttributesBeyond(NSFileAttributes &attributes) const {
    // A Rare made only for a missing date still holds count 1 and set 0, so a file outside any set
    // is given just those.
    if (rare_) {
        attributes.NSFileReferenceCount = rare_->hardLinkCount;
        attributes.hardLinkSet = rare_->hardLinkSet;
    }
    if (fType_ == NSFileTypeCharacterSpecial || fType_ == NSFileTypeBlockSpecial) {
        const uint64_t major = deviceNumber(xarFile_, "device/major"), minor = deviceNumber(xarFile_, "device/minor");
        // Checked at full width, before the casts below could cut a number down: major 8 with
        // minor 1 passes, major 4096 does not.
        if (major <= kLargestMajor && minor <= kLargestMinor)
            attributes.NSFileDeviceIdentifier = static_cast<uint32_t>(
                makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor)));
        else
            attributes.NSFileType = NSFileTypeUnknown;  // no device at all: an empty file, like an unknown type
    }
    // Tests fType_, not the type just written to attributes, so a device turned down above does
    // not enter here.
    if (fType_ == NSFileTypeUnknown) {
        const char *type = property(xarFile_, "type");
        if (type && std::strcmp(type, "symlink") == 0) {
            attributes.typeBeyond = NSFileTypeBeyond::SymbolicLink;
            // A link's size is the length of its text.
            const char *target = property(xarFile_, "link");
            attributes.NSFileSize = static_cast<int64_t>(target ? std::strlen(target) : 0);
        } else if (type && std::strcmp(type, "fifo") == 0) {
            attributes.typeBeyond = NSFileTypeBeyond::Fifo;
        }
    }
    attributes.hasExtendedAttributes = extendedAttributes_;
}
