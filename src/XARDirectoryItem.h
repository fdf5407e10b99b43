// One entry of the archive index: what an archive entry's properties say, turned into
// the answers a volume gives (type, size, attributes, and for a directory its names).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Foundation/NSDate.h>
#include <Foundation/NSFileAttributes.h>
#include <xar/xar.h>

// A XAR "type" text to a file type; unknown texts (links, fifos, any other) are unknown.
NSFileAttributeType makeXARTypeFromStr(const char *str);
// A XAR "mtime" text (YYYY-MM-DDTHH:MM:SS, UTC) to a date; what follows the seconds is ignored.
NSDate makeNSDateFromXARDate(const char *str);

class XARDirectoryItem {
    struct FakeRootKey {
        explicit FakeRootKey() = default;
    };

public:
    // undated: the modification date of an entry that records none (and of the root), if any.
    static std::shared_ptr<XARDirectoryItem> fromXARFile(xar_file_t xarFile, std::optional<NSDate> undated = {});
    static std::shared_ptr<XARDirectoryItem> createFakeRoot(std::optional<NSDate> undated = {});

    // Reads the entry's properties; with no entry the item stays empty and reads nothing.
    explicit XARDirectoryItem(xar_file_t xarFile, std::optional<NSDate> undated = {});
    XARDirectoryItem(FakeRootKey, std::optional<NSDate> undated);
    XARDirectoryItem() : XARDirectoryItem(nullptr) {}
    XARDirectoryItem(const XARDirectoryItem &) = delete;
    XARDirectoryItem &operator=(const XARDirectoryItem &) = delete;

    // The path from the archive root without a leading "/" ("/" for the root); nullptr for
    // an entry the archive gives no path (one without a name).
    const char *getPath() const { return fPath_.get(); }
    NSFileAttributeType fileType() const { return fType_; }
    uint64_t fileSize() const { return fileSize_; }
    xar_file_t getXARFile() const { return xarFile_; }

    // Files a child under its name; the later of two same-named children wins. Only a
    // directory keeps children. Call only while the index is built.
    void addContents(std::shared_ptr<XARDirectoryItem> child);

    // Built on the first call, then the same object for every caller on every thread.
    const std::vector<std::string> &getContentNames();
    const NSFileAttributes &getFileAttributes();

    // Hard links, linked while the index is built. An entry typed "hardlink" is a regular
    // file; a member of a set that is not its original answers the original's size and
    // attributes (the very same object), and the original the set's size and number.
    bool isHardLink() const { return hardLink_; }
    // Whether the entry has <ea> elements of its own (a hard link's attributes are its original's).
    bool hasExtendedAttributes() const { return extendedAttributes_; }
    void setHardLinkOriginal(std::shared_ptr<XARDirectoryItem> original);
    void setHardLinkSet(uint32_t number, uint32_t count);

private:
    // What the design's four keys leave out: links, fifos, devices, extended attributes.
    void addAttributesBeyond(NSFileAttributes &attributes) const;

    struct FreeText {
        void operator()(char *text) const { std::free(text); }
    };
    using Children = std::unordered_map<std::string, std::shared_ptr<XARDirectoryItem>>;

    xar_file_t xarFile_ = nullptr;
    const char *fName_ = nullptr;  // the library's
    std::string fileName_;
    std::unique_ptr<char, FreeText> fPath_;
    NSFileAttributeType fType_ = NSFileTypeUnknown;
    bool hardLink_ = false;  // typed "hardlink"
    bool extendedAttributes_ = false;
    uint64_t fileSize_ = 0;
    const char *fMode_ = nullptr;                // the library's
    const char *fileModificationDate_ = nullptr;  // the library's, converted when first asked
    std::unique_ptr<Children> contents_;          // directories only
    std::unique_ptr<const std::vector<std::string>> contentNames_;
    std::unique_ptr<const NSFileAttributes> fileAttributes_;
    std::once_flag contentNamesOnce_;
    std::once_flag fileAttributesOnce_;
    // What few entries have, kept apart so that the others do not pay for it.
    struct Rare {
        std::shared_ptr<XARDirectoryItem> hardLinkOriginal;  // a member other than the original
        uint32_t hardLinkSet = 0;                             // the original of a set
        uint32_t hardLinkCount = 1;
        std::optional<NSDate> undated;  // for an entry without mtime
    };
    Rare &rare();
    std::unique_ptr<Rare> rare_;
};
