// The index of a payload's cpio archive: every entry's name, kind, mode, time and the place
// of its data in the decoded stream, built from the decoded bytes as they pass, in one
// pass, and kept compact (a few tens of bytes per entry plus its name).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "payload/payload.h"

namespace payload {

class PayloadTree {
public:
    using Node = Payload::Node;

    // Where a node's bytes lie in the decoded stream.
    struct Extent {
        uint64_t offset, size;
    };

    virtual ~PayloadTree() = default;
    virtual std::optional<Node> lookup(std::string_view path) const = 0;
    virtual NodeInfo info(Node node) const = 0;
    virtual Extent extent(Node node) const = 0;  // a hard link's: its set's member with the data
    // A symbolic link's text, which the tree keeps; empty for any other node.
    virtual std::string_view linkText(Node node) const = 0;
    virtual void forEachChild(Node directory, const std::function<bool(std::string_view, Node)> &visit) const = 0;
    virtual size_t childCount(Node directory) const = 0;
    virtual Node parentOf(Node node) const = 0;
    virtual size_t placeInParent(Node node) const = 0;
    virtual size_t nodeCount() const = 0;
    virtual const LeftOut &leftOut() const = 0;
    // Takes the next piece of the saved form; false stops the writing.
    using Sink = std::function<bool(std::span<const uint8_t>)>;
    // The saved form's length, and the form handed to sink a piece at a time as it is made
    // (a million entries save to some 60 MB, never copied whole); false when sink stopped it.
    virtual uint64_t serializedSize() const = 0;
    virtual bool serializeTo(const Sink &sink) const = 0;
    // The whole form in one vector (tests, fuzzers).
    std::vector<uint8_t> serialize() const;
    // The tree as serialize() wrote it; nullptr when it does not hold together (any index,
    // name or extent out of range: decodedSize bounds every extent).
    static std::unique_ptr<PayloadTree> load(std::span<const uint8_t> saved, uint64_t decodedSize);
};

// Builds the tree from the cpio bytes fed in order.
class TreeBuilder {
public:
    TreeBuilder();
    ~TreeBuilder();
    // The next decoded bytes; false once the archive is known to be broken (why() says how).
    bool feed(std::span<const uint8_t> bytes);
    // After the last bytes: the tree, or nullptr with why() (no trailer, cut short).
    std::unique_ptr<PayloadTree> finish();
    const std::string &why() const;
    // Entries left out, each with why (a bad name): at most a few kept, and how many in all.
    const std::vector<std::string> &skipped() const;
    uint64_t skippedCount() const;
    // What the pass keeps now of the entries filed beside their nodes: the bytes of link
    // texts, the slots they are kept in, and hard-link records (none of a replaced entry).
    struct Held {
        uint64_t linkTextBytes = 0;
        size_t textSlots = 0, linkRecords = 0;
    };
    Held held() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace payload
