// The delegate of one volume: owns one open archive and its index, and answers listings,
// attributes and whole-file contents from them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Foundation/NSData.h>
#include <Foundation/NSError.h>
#include <UserFileSystem/GMUserFileSystem.h>
#include <xar/entry_reader.h>
#include <xar/xar.h>

#include "XARDirectoryStructure.h"
#include "archive_change.h"
#include "attribute_indexes.h"
#include "large_entry_failures.h"
#include "small_file_cache.h"

class Pelto : public GMUserFileSystemOperations {
public:
    static std::unique_ptr<Pelto> fromXARFile(const char *path);

    // Opens the archive and builds its whole index at once; with no path, or an archive
    // that cannot be opened, the delegate is invalid and every lookup finds nothing.
    // smallFileBytes bounds the whole contents of small entries kept for reads.
    explicit Pelto(const char *path, size_t smallFileBytes = SmallFileCache::kDefaultCapacity);
    Pelto() : Pelto(nullptr) {}
    ~Pelto() override;
    Pelto(const Pelto &) = delete;
    Pelto &operator=(const Pelto &) = delete;

    bool valid() const { return valid_; }
    // For a view built on this one: the open archive (the delegate's until it goes), and
    // the indexed entry at a volume path, or nullptr.
    xar_t archive() const { return xar_; }
    XARDirectoryItem *itemAt(std::string_view path) const {
        return xarContents_ ? xarContents_->getItemAtPath(path) : nullptr;
    }

    const std::vector<std::string> *contentsOfDirectoryAtPath(std::string_view path,
                                                              std::optional<NSError> &error) override;
    const NSFileAttributes *attributesOfItemAtPath(std::string_view path, std::optional<NSError> &error) override;
    // Extracts the entry anew on every call; nothing when an entry with data fails to extract.
    std::optional<NSData> contentsAtPath(std::string_view path) override;

    // Per-open reads: an entry smaller than kStreamingSize is extracted whole (through
    // contentsAtPath) at the first read that finds it in no cache, and every read of every
    // open of it served from that one copy while the cache keeps it; a larger one is read as
    // it is asked for, shared by every open of it, its stored bytes spliced straight from
    // the archive.
    bool respondsToOpenFile() const override { return true; }
    bool openFileAtPath(std::string_view path, int mode, std::shared_ptr<GMUserData> &userData,
                        std::optional<NSError> &error) override;
    ssize_t readFileAtPath(std::string_view path, GMUserData *userData, char *buffer, size_t size, off_t offset,
                           std::optional<NSError> &error) override;
    void releaseFileAtPath(std::string_view path, GMUserData *userData) override;
    bool fileRangeForReadAtPath(std::string_view path, GMUserData *userData, size_t size, off_t offset,
                                GMFileRange &range, std::optional<NSError> &error) override;
    // The bytes of a range are out of the archive: they may go only if it has not changed.
    bool confirmFileRangeAtPath(std::string_view path, GMUserData *userData, std::optional<NSError> &error) override;
    // Makes reads of large entries and extractions of attribute values in progress, and
    // later opens, fail at once.
    void willUnmount() override;

    // Symbolic links and extended attributes: what the entry's <link> and <ea> elements hold.
    std::optional<std::string> destinationOfSymbolicLinkAtPath(std::string_view path,
                                                               std::optional<NSError> &error) override;
    // A hard link's are its original's. Of several with one name, the last one counts. A
    // value is decoded at each request, beside any other extraction, and stops when the
    // request is interrupted or the volume goes; one recorded larger than Linux takes is
    // refused (E2BIG) without being decoded. With none in the archive, the host answers
    // every question at once.
    bool respondsToExtendedAttributes() const override { return extendedAttributes_; }
    const std::vector<std::string_view> *extendedAttributesOfItemAtPath(std::string_view path,
                                                                        std::optional<NSError> &error) override;
    std::optional<NSData> valueOfExtendedAttribute(std::string_view name, std::string_view path, uint64_t position,
                                                   const GMRequest &request, std::optional<NSError> &error) override;

    // Below it an entry's whole extraction, both checksums included, takes a few
    // milliseconds and its block is cheap to keep for a while; above it the first byte
    // would wait for the whole entry.
    static constexpr uint64_t kStreamingSize = 4 * 1024 * 1024;

private:
    // The indexed entry at the path, or nullptr with "no such entry" in the slot.
    XARDirectoryItem *itemAtPath(std::string_view path, std::optional<NSError> &error) const;
    // A read of a large entry failed: logged once, unless the archive changed.
    void noteFailure(const std::string &path, const xar::EntryReader &reader);
    bool archiveUnchanged() { return archiveChange_.unchanged(xar_); }

    xar_t xar_ = nullptr;
    std::unique_ptr<XARDirectoryStructure> xarContents_;
    bool valid_ = false;
    bool extendedAttributes_ = false;  // whether any entry has some
    std::mutex extractionMutex_;  // extractions through one handle go one at a time
    ArchiveChangeWatch archiveChange_;
    LargeEntryFailures largeFailures_;
    SmallFileCache smallFiles_;
    std::unique_ptr<AttributeIndexes> attributeIndexes_ = std::make_unique<AttributeIndexes>();
    std::atomic<bool> unmounting_ = false;
};
