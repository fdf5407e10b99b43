/*
 * Answers path queries about one payload's tree: directory names, attributes, file bytes and link
 * texts. Each query turns its path into a node through nodeAt, then asks the payload about that
 * node; a file's reads take the node from fileAt and need no path again. Names and attributes both
 * come from listingOf, which builds a directory's listing once and keeps it, so pointers handed
 * out stay good as long as the folder lives. The link set numbering is held by reference and must
 * outlive the folder.
 */
#include "payload_folder.h"

#include <cerrno>

#include <Foundation/NSLog.h>

using payload::NodeInfo;
using payload::NodeType;
using Node = payload::Payload::Node;

// With archiveSets 3, the first set met gets 4 and keeps it when asked again; the same set number
// under another payload's key gets 5.
uint32_t LinkSetNumbers::numberOf(const void *payload, uint32_t set) {
    std::lock_guard lock(mutex_);
    const auto [number, added] = numbers_[payload].emplace(set, next_);
    if (added) ++next_;
    return number->second;
}

PayloadFolder::PayloadFolder(std::string entryPath, std::unique_ptr<payload::Payload> payload,
                             LinkSetNumbers &linkSets)
    : entryPath_(std::move(entryPath)), payload_(std::move(payload)), linkSets_(linkSets) {
    rootAttributes_ = attributesFor(payload_->info(payload::Payload::kRoot));
    rootAttributes_.NSFileType = NSFileTypeDirectory;  // whatever the payload says of "."
    rootAttributes_.typeBeyond = NSFileTypeBeyond::None;
    // attributesFor sets a size if the payload records "." as a file or link; a folder shows none.
    rootAttributes_.NSFileSize.reset();
}

NSFileAttributes PayloadFolder::attributesFor(const NodeInfo &info) {
    NSFileAttributes attributes;
    attributes.NSFileModificationDate = NSDate::dateWithTimeIntervalSince1970(static_cast<double>(info.mtime));
    // The mask keeps the permission, setuid, setgid and sticky bits and drops any file type bits:
    // 0104755 becomes 04755.
    attributes.NSFilePosixPermissions = static_cast<long>(info.permissions & 07777);
    switch (info.type) {
    case NodeType::Regular:
        attributes.NSFileType = NSFileTypeRegular;
        attributes.NSFileSize = static_cast<int64_t>(info.size);
        break;
    case NodeType::Directory:
        attributes.NSFileType = NSFileTypeDirectory;
        break;
    case NodeType::SymbolicLink:
        attributes.typeBeyond = NSFileTypeBeyond::SymbolicLink;
        attributes.NSFileSize = static_cast<int64_t>(info.size);  // the length of its text
        break;
    case NodeType::Fifo:
        attributes.typeBeyond = NSFileTypeBeyond::Fifo;
        break;
    case NodeType::CharacterDevice:
    case NodeType::BlockDevice:
        attributes.NSFileType =
            info.type == NodeType::CharacterDevice ? NSFileTypeCharacterSpecial : NSFileTypeBlockSpecial;
        attributes.NSFileDeviceIdentifier = info.rdev;
        break;
    case NodeType::Socket:
        attributes.NSFileType = NSFileTypeSocket;
        break;
    }
    // Set 0 means the node is in no hard-link set. The folder's own address is the key, so equal
    // set numbers in two payloads stay apart, while names of one set in different directories
    // share a number.
    if (info.linkSet) {
        attributes.hardLinkSet = linkSets_.numberOf(this, info.linkSet);
        attributes.NSFileReferenceCount = info.linkCount;
    }
    return attributes;
}

// Sets error only on a miss and leaves it untouched on success.
std::optional<Node> PayloadFolder::nodeAt(std::string_view inner, std::optional<NSError> &error) const {
    const std::optional<Node> node = payload_->lookup(inner);
    if (!node) error = NSError::posixError(ENOENT);
    return node;
}

const PayloadFolder::Listing *PayloadFolder::listingOf(Node directory) {
    {
        std::lock_guard lock(listingsMutex_);
        if (const auto found = listings_.find(directory); found != listings_.end()) return found->second.get();
    }
    // Made outside the lock: a large directory holds up no other. Of two made at once, the
    // first one kept is every caller's.
    auto listing = std::make_unique<Listing>();
    const size_t count = payload_->childCount(directory);
    listing->names.reserve(count);
    listing->attributes = std::make_unique<NSFileAttributes[]>(count);
    payload_->forEachChild(directory, [&](std::string_view name, Node child) {
        // The attribute array has exactly count places, so the walk stops before writing past its
        // end.
        if (listing->names.size() == count) return false;
        // The number of names so far is this child's index, so its attributes must be stored
        // before its name is added.
        listing->attributes[listing->names.size()] = attributesFor(payload_->info(child));
        listing->names.emplace_back(name);
        return true;
    });
    std::lock_guard lock(listingsMutex_);
    // emplace keeps a listing already there and the new one is freed. The map holds pointers, so a
    // rehash does not move listings that callers still use.
    return listings_.emplace(directory, std::move(listing)).first->second.get();
}

const std::vector<std::string> *PayloadFolder::contentsOf(std::string_view inner, std::optional<NSError> &error) {
    const std::optional<Node> node = nodeAt(inner, error);
    if (!node) return nullptr;
    if (payload_->info(*node).type != NodeType::Directory) {
        error = NSError::posixError(ENOTDIR);
        return nullptr;
    }
    error = std::nullopt;
    return &listingOf(*node)->names;
}

const NSFileAttributes *PayloadFolder::attributesOf(std::string_view inner, std::optional<NSError> &error) {
    if (inner.empty()) return &rootAttributes_;
    const std::optional<Node> node = nodeAt(inner, error);
    if (!node) return nullptr;
    if (*node == payload::Payload::kRoot) return &rootAttributes_;  // a path of "." parts
    // The tree finds the node; its attributes are made with its directory's listing.
    return &listingOf(payload_->parentOf(*node))->attributes[payload_->placeInParent(*node)];
}

std::optional<Node> PayloadFolder::fileAt(std::string_view inner, std::optional<NSError> &error) const {
    const std::optional<Node> node = nodeAt(inner, error);
    if (!node) return std::nullopt;
    const NodeType type = payload_->info(*node).type;
    if (type != NodeType::Regular) {
        error = NSError::posixError(type == NodeType::Directory ? EISDIR : EINVAL);
        return std::nullopt;
    }
    return node;
}

int64_t PayloadFolder::read(Node node, uint64_t offset, std::span<uint8_t> out, std::optional<NSError> &error) {
    std::string why;
    const int64_t n = payload_->read(node, offset, out, why);
    if (n < 0) {
        // cancel sets the flag before it stops the payload, so a read failed by that stop finds it
        // set and logs nothing.
        if (!cancelled_)
            std::call_once(failureLogged_, [&] { NSLog("%@", entryPath_ + ": a read of the payload failed: " + why); });
        error = NSError::posixError(EIO);
    }
    return n;
}

std::optional<std::string> PayloadFolder::linkTextOf(std::string_view inner, std::optional<NSError> &error) {
    const std::optional<Node> node = nodeAt(inner, error);
    if (!node) return std::nullopt;
    const NodeInfo info = payload_->info(*node);
    if (info.type != NodeType::SymbolicLink) {
        error = NSError::posixError(EINVAL);
        return std::nullopt;
    }
    std::string text(info.size, '\0');
    // A link's text is its node's data, so a failed read is logged and gives EIO as a file's does.
    const int64_t n = read(*node, 0, {reinterpret_cast<uint8_t *>(text.data()), text.size()}, error);
    if (n < 0) return std::nullopt;
    // Cuts the text to what was read: 7 bytes of a recorded 10 leave 7 characters, with no
    // trailing zero bytes.
    text.resize(static_cast<size_t>(n));
    return text;
}
