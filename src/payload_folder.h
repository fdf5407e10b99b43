// One installer payload shown as a folder: its tree's listings and attributes, made the
// first time a directory is listed (or one of its entries looked at) and kept unchanged
// while the volume is mounted, as the host requires; and its files' bytes, links' texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Foundation/NSError.h>
#include <Foundation/NSFileAttributes.h>
#include <payload/payload.h>

// Hard-link set numbers unique across the volume: the archive's own entries keep theirs
// (1 to archiveSets), and each payload's sets are numbered after them as they are met.
class LinkSetNumbers {
public:
    explicit LinkSetNumbers(uint32_t archiveSets) : next_(archiveSets + 1) {}
    uint32_t numberOf(const void *payload, uint32_t set);

private:
    std::mutex mutex_;
    std::unordered_map<const void *, std::unordered_map<uint32_t, uint32_t>> numbers_;
    uint32_t next_;
};

class PayloadFolder {
public:
    // entryPath: the archive path of the entry that holds it, for what is logged.
    PayloadFolder(std::string entryPath, std::unique_ptr<payload::Payload> payload, LinkSetNumbers &linkSets);
    PayloadFolder(const PayloadFolder &) = delete;
    PayloadFolder &operator=(const PayloadFolder &) = delete;

    // Paths inside the payload: "" for the folder itself, "a/b" below it.
    const std::vector<std::string> *contentsOf(std::string_view inner, std::optional<NSError> &error);
    const NSFileAttributes *attributesOf(std::string_view inner, std::optional<NSError> &error);
    // The node whose bytes an open of the path reads: a regular file's.
    std::optional<payload::Payload::Node> fileAt(std::string_view inner, std::optional<NSError> &error) const;
    // Bytes of a file at offset: how many (fewer only at the end), or -1 with EIO (logged
    // once for the payload).
    int64_t read(payload::Payload::Node node, uint64_t offset, std::span<uint8_t> out, std::optional<NSError> &error);
    std::optional<std::string> linkTextOf(std::string_view inner, std::optional<NSError> &error);
    // Reads in progress and later ones fail soon.
    void cancel() {
        cancelled_ = true;
        payload_->cancel();
    }

private:
    // A directory's entries as the host takes them: its names, and beside them, in the same
    // order, their attributes (a node's place there is its place in the tree's listing).
    struct Listing {
        std::vector<std::string> names;
        std::unique_ptr<NSFileAttributes[]> attributes;
    };
    std::optional<payload::Payload::Node> nodeAt(std::string_view inner, std::optional<NSError> &error) const;
    const Listing *listingOf(payload::Payload::Node directory);
    NSFileAttributes attributesFor(const payload::NodeInfo &info);

    std::string entryPath_;
    std::unique_ptr<payload::Payload> payload_;
    LinkSetNumbers &linkSets_;
    NSFileAttributes rootAttributes_;
    std::mutex listingsMutex_;
    std::unordered_map<payload::Payload::Node, std::unique_ptr<const Listing>> listings_;
    std::once_flag failureLogged_;
    std::atomic<bool> cancelled_ = false;  // reads fail then for the volume's going, not the payload
};
