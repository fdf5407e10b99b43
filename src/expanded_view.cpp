/*
 * Lays payload folders over an archive's volume: a call by path first looks for a payload at or
 * above that path, is answered by the payload's folder if there is one, and otherwise goes on to
 * the wrapped archive. The constructor finds the payloads and fills the map of folders, which then
 * stays as it is until destruction, so look-ups take no lock. For an open file the choice is made
 * once: the user data set at opening tells later reads which side serves them.
 */
#include "expanded_view.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <Foundation/NSLog.h>

#include "payload_entries.h"

namespace {

// An open of a file inside a payload.
struct PayloadOpen : GMUserData {
    // Borrowed from the view's map of folders, so an open must not be read through once the view
    // is destroyed.
    PayloadFolder *folder = nullptr;
    payload::Payload::Node node = 0;
};

// One line for what a payload's folder leaves out: how many, and the first few.
std::string leftOutLine(const payload::LeftOut &leftOut) {
    constexpr size_t kTold = 5;
    std::string line = std::to_string(leftOut.count) +
                       (leftOut.count == 1 ? " entry of the payload is" : " entries of the payload are") +
                       " left out of its folder: ";
    const size_t told = std::min(leftOut.first.size(), kTold);
    for (size_t i = 0; i < told; ++i) line += (i ? "; " : "") + leftOut.first[i];
    // Reckoned from the names told, not from kTold, as the list may hold fewer names than the
    // count: 7 left out with 3 names recorded ends in "and 4 more".
    if (leftOut.count > told) line += "; and " + std::to_string(leftOut.count - told) + " more";
    return line;
}

}  // namespace

// Takes over the archive; cancel must not be null, for willUnmount stores into it. The same flag
// goes to the search for payloads, so setting it from another thread can cut this constructor
// short.
ExpandedView::ExpandedView(std::unique_ptr<Pelto> archive, const std::string &archivePath,
                           std::shared_ptr<std::atomic<bool>> cancel)
    : archive_(std::move(archive)), cancel_(std::move(cancel)) {
    PayloadSearch search = findPayloads(archive_->archive(), cancel_.get());
    // Made before the folders, since each of them is handed this one object by reference.
    linkSets_ = std::make_unique<LinkSetNumbers>(search.archiveLinkSets);
    for (PayloadEntry &entry : search.readable) {
        std::string volumePath = "/" + entry.path;
        // Of entries with one path the index shows the last: only its payload is a folder.
        XARDirectoryItem *item = archive_->itemAt(volumePath);
        if (!item || item->getXARFile() != entry.file) continue;
        if (entry.payload->leftOut().count != 0)
            NSLog("%@", archivePath + ": " + entry.path + ": " + leftOutLine(entry.payload->leftOut()));
        // The source is kept as long as the folder whose payload reads through it, hence the order
        // in the destructor.
        sources_.push_back(std::move(entry.source));
        folders_.emplace(std::move(volumePath),
                         std::make_unique<PayloadFolder>(entry.path, std::move(entry.payload), *linkSets_));
    }
    for (const std::string &unreadable : search.unreadable)
        NSLog("%@", archivePath + ": a payload stays a file: " + unreadable);
    unreadable_ = std::move(search.unreadable);
}

ExpandedView::~ExpandedView() {
    folders_.clear();  // before what they read
    sources_.clear();
}

// Tries each leading part of the path, shortest first, and stops at the first that is a payload.
// With a payload at "/a.pkg/Payload", the path "/a.pkg/Payload/usr/bin" is looked up as "/a.pkg",
// then as "/a.pkg/Payload", which leaves "usr/bin" as inner. For the payload's own path inner is
// empty, meaning the folder itself. inner is a view into path, so it lives no longer than path
// does, and it is left untouched when nullptr is returned.
PayloadFolder *ExpandedView::folderOf(std::string_view path, std::string_view &inner) const {
    if (folders_.empty()) return nullptr;
    // The search starts after the leading "/", or the first part tried would be empty.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const auto folder = folders_.find(path.substr(0, slash));
        if (folder != folders_.end()) {
            inner = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            return folder->second.get();
        }
        if (slash == std::string_view::npos) return nullptr;
    }
}

const std::vector<std::string> *ExpandedView::contentsOfDirectoryAtPath(std::string_view path,
                                                                        std::optional<NSError> &error) {
    std::string_view inner;
    if (PayloadFolder *folder = folderOf(path, inner)) return folder->contentsOf(inner, error);
    return archive_->contentsOfDirectoryAtPath(path, error);
}

const NSFileAttributes *ExpandedView::attributesOfItemAtPath(std::string_view path, std::optional<NSError> &error) {
    std::string_view inner;
    if (PayloadFolder *folder = folderOf(path, inner)) return folder->attributesOf(inner, error);
    return archive_->attributesOfItemAtPath(path, error);
}

std::optional<NSData> ExpandedView::contentsAtPath(std::string_view path) {
    std::string_view inner;
    PayloadFolder *folder = folderOf(path, inner);
    if (!folder) return archive_->contentsAtPath(path);
    // This call has no way to report an error, so whatever the folder says is dropped and the
    // caller sees only nullopt.
    std::optional<NSError> error;
    const NSFileAttributes *attributes = folder->attributesOf(inner, error);
    const std::optional<payload::Payload::Node> node = folder->fileAt(inner, error);
    if (!attributes || !node) return std::nullopt;
    const size_t size = static_cast<size_t>(attributes->NSFileSize.value_or(0));
    // Answered before allocating: malloc(0) may return null, which the check below would take for
    // a lack of memory.
    if (size == 0) return NSData();
    NSData contents = NSData::dataWithBytesNoCopy(std::malloc(size), size);
    if (!contents.bytes()) return std::nullopt;
    const std::span<uint8_t> into(static_cast<uint8_t *>(const_cast<void *>(contents.bytes())), size);
    // A short read counts as a failure, so a caller never gets a buffer with an unfilled tail. The
    // archive is checked after the read, so that a change made during it is noticed too.
    if (folder->read(*node, 0, into, error) != static_cast<int64_t>(size) || !archiveUnchanged()) return std::nullopt;
    return contents;
}

bool ExpandedView::openFileAtPath(std::string_view path, int mode, std::shared_ptr<GMUserData> &userData,
                                  std::optional<NSError> &error) {
    std::string_view inner;
    PayloadFolder *folder = folderOf(path, inner);
    if (!folder) return archive_->openFileAtPath(path, mode, userData, error);
    // fileAt settles whether the path can be opened and sets the error if not; mode plays no part
    // inside a payload.
    const std::optional<payload::Payload::Node> node = folder->fileAt(inner, error);
    if (!node) return false;
    auto open = std::make_shared<PayloadOpen>();
    open->folder = folder;
    open->node = *node;
    userData = std::move(open);
    error = std::nullopt;
    return true;
}

ssize_t ExpandedView::readFileAtPath(std::string_view path, GMUserData *userData, char *buffer, size_t size,
                                     off_t offset, std::optional<NSError> &error) {
    // Any other user data, null included, fails the cast and belongs to an open the archive made,
    // so the archive gets it back as it was.
    auto *open = dynamic_cast<PayloadOpen *>(userData);
    if (!open) return archive_->readFileAtPath(path, userData, buffer, size, offset, error);
    // Refused before the cast to unsigned, which would turn -1 into the largest 64-bit offset.
    if (offset < 0) {
        error = NSError::posixError(EINVAL);
        return -1;
    }
    const int64_t n = open->folder->read(open->node, static_cast<uint64_t>(offset),
                                         {reinterpret_cast<uint8_t *>(buffer), size}, error);
    // Bytes from an archive that has changed since it was opened are none of its own.
    if (n >= 0 && !archiveUnchanged()) {
        error = NSError::posixError(EIO);
        return -1;
    }
    return static_cast<ssize_t>(n);
}

void ExpandedView::releaseFileAtPath(std::string_view path, GMUserData *userData) {
    // The archive is told only of opens it made itself. A payload's open holds just a borrowed
    // pointer and a number, so there is nothing to give back here.
    if (!dynamic_cast<PayloadOpen *>(userData)) archive_->releaseFileAtPath(path, userData);
}

bool ExpandedView::fileRangeForReadAtPath(std::string_view path, GMUserData *userData, size_t size, off_t offset,
                                          GMFileRange &range, std::optional<NSError> &error) {
    if (dynamic_cast<PayloadOpen *>(userData)) {
        // No range is offered for a file inside a payload; the cleared error sets this answer
        // apart from a failure.
        error = std::nullopt;
        return false;
    }
    return archive_->fileRangeForReadAtPath(path, userData, size, offset, range, error);
}

bool ExpandedView::confirmFileRangeAtPath(std::string_view path, GMUserData *userData,
                                          std::optional<NSError> &error) {
    return archive_->confirmFileRangeAtPath(path, userData, error);
}

// Raises the shared flag first, then cancels each folder, and tells the archive last. The folders
// stay in place, as an open may still point at one; they are freed only with the view.
void ExpandedView::willUnmount() {
    cancel_->store(true);
    for (const auto &[path, folder] : folders_) folder->cancel();
    archive_->willUnmount();
}

std::optional<std::string> ExpandedView::destinationOfSymbolicLinkAtPath(std::string_view path,
                                                                         std::optional<NSError> &error) {
    std::string_view inner;
    if (PayloadFolder *folder = folderOf(path, inner)) return folder->linkTextOf(inner, error);
    return archive_->destinationOfSymbolicLinkAtPath(path, error);
}

const std::vector<std::string_view> *ExpandedView::extendedAttributesOfItemAtPath(std::string_view path,
                                                                                  std::optional<NSError> &error) {
    std::string_view inner;
    if (folderOf(path, inner)) {
        // Static because the caller receives a pointer, which must stay valid after the return.
        static const std::vector<std::string_view> none;  // a payload records none
        return &none;
    }
    return archive_->extendedAttributesOfItemAtPath(path, error);
}

std::optional<NSData> ExpandedView::valueOfExtendedAttribute(std::string_view name, std::string_view path,
                                                             uint64_t position, const GMRequest &request,
                                                             std::optional<NSError> &error) {
    std::string_view inner;
    if (folderOf(path, inner)) {
        // Agrees with the empty list above: whatever name is asked for inside a payload, the
        // answer is that there is no such attribute.
        error = NSError::posixError(ENODATA);
        return std::nullopt;
    }
    return archive_->valueOfExtendedAttribute(name, path, position, request, error);
}
