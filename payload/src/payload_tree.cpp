/*
 * Holds a payload's index as a flat array of fixed-size records and one string of names, and turns
 * it into bytes and back. A node is its record's number: the root is 0, a parent comes before its
 * children, and a directory's children are one unbroken run. assembleTree() makes the tree and has
 * index() check these rules, build the name table and count the hard links; the accessors then
 * rely on them without checking again. load() only parses the saved bytes and hands the records to
 * assembleTree(). What serializeTo() writes, load() must read in the same order and widths.
 */
#include "payload_tree.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "child_index.h"
#include "compact_tree.h"
#include "cpio_header.h"

namespace payload {

namespace {

static_assert(sizeof(TreeRecord) == 48, "a node's record stays small: trees of hundreds of thousands are common");

constexpr char kMagic[4] = {'p', 't', 'r', 'e'};
// load() refuses any other number, so a change to the saved layout needs a new one here.
constexpr uint32_t kVersion = 3;  // 2: symbolic links' texts follow their names; 3: the entries left out follow them
// Applied on both sides: longer texts are cut when written and refused when loaded.
constexpr size_t kLongestLeftOut = 1024;  // a name cut to 200 bytes and why
// The magic, the version, the number of records and the length of the names.
constexpr size_t kHeaderBytes = 4 + 4 + 4 + 4;
// 48 bytes, in the order of the put() calls in serializeTo(): three fields of 8, five of 4, the
// mode, the name's length and a zero byte.
constexpr size_t kRecordBytes = 8 + 8 + 8 + 4 + 4 + 4 + 4 + 4 + 2 + 1 + 1;

// No value for an unknown type; index() refuses such a record, which is why info() can dereference
// the result.
std::optional<NodeType> typeOf(uint16_t mode) {
    switch (mode & kModeTypeMask) {
    case kModeRegular: return NodeType::Regular;
    case kModeDirectory: return NodeType::Directory;
    case kModeSymbolicLink: return NodeType::SymbolicLink;
    case kModeFifo: return NodeType::Fifo;
    case kModeCharacterDevice: return NodeType::CharacterDevice;
    case kModeBlockDevice: return NodeType::BlockDevice;
    case kModeSocket: return NodeType::Socket;
    default: return std::nullopt;
    }
}

bool isDirectory(const TreeRecord &record) { return (record.mode & kModeTypeMask) == kModeDirectory; }
bool hasData(const TreeRecord &record) {
    const uint32_t type = record.mode & kModeTypeMask;
    return type == kModeRegular || type == kModeSymbolicLink;
}

// lookup() splits paths at slashes and skips empty parts, so an empty name or one with a slash
// could never be found.
bool isComponentName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

class CompactTree final : public PayloadTree {
public:
    CompactTree(std::vector<TreeRecord> records, std::string names, LeftOut leftOut)
        : records_(std::move(records)), names_(std::move(names)), leftOut_(std::move(leftOut)) {}

    // Checks every record and indexes the names; false when they do not hold together.
    bool index(uint64_t decodedSize) {
        const size_t count = records_.size();
        // Node numbers are kept in 32-bit slots where kEmpty means free, so no node may reach it.
        // Offsets into the names are 32 bits wide too.
        if (count == 0 || count >= ChildIndex::kEmpty || names_.size() > UINT32_MAX) return false;
        const TreeRecord &root = records_[0];
        // The root is its own parent and has no name, so the checks of names and parents below
        // leave it out.
        if (!isDirectory(root) || root.parent != 0 || root.nameLength != 0) return false;
        // Where the next run of children must begin. If the root has three children they are nodes
        // 1 to 3, and the first of those directories with children of its own must start at 4.
        uint64_t nextChild = 1;
        std::vector<uint32_t> setMembers;
        std::vector<size_t> setFirst;
        for (size_t node = 0; node < count; ++node) {
            const TreeRecord &record = records_[node];
            if (!typeOf(record.mode)) return false;
            if (node != 0) {
                // A parent numbered below its child rules out cycles, and means the parent's own
                // record has already been checked.
                if (record.parent >= node || !isDirectory(records_[record.parent])) return false;
                // Added in 64 bits, as two large 32-bit values could wrap and seem to fit.
                if (uint64_t{record.name} + record.nameLength > names_.size()) return false;
                if (!isComponentName(nameOf(static_cast<Node>(node)))) return false;
            }
            if (isDirectory(record)) {
                if (record.childCount != 0) {
                    // nextChild never passes count, so the subtraction cannot wrap, and the run
                    // stays within the records that the loop below reads.
                    if (record.firstChild != nextChild || record.childCount > count - nextChild) return false;
                    for (uint32_t child = record.firstChild; child < record.firstChild + record.childCount; ++child)
                        if (records_[child].parent != node) return false;
                    nextChild += record.childCount;
                } else if (record.firstChild != 0) {
                    return false;
                }
            } else if (record.firstChild != 0 || record.childCount != 0) {
                return false;
            }
            if (hasData(record)) {
                // Compared with what is left instead of by a sum that could overflow: with 100
                // decoded bytes and an offset of 90, a size of 20 is more than the 10 left and is
                // refused.
                if (record.offset > decodedSize || record.size > decodedSize - record.offset) return false;
                // A link's text lies in names_ right after its name, so both together must fit
                // there; linkText() cuts it out without a check.
                if ((record.mode & kModeTypeMask) == kModeSymbolicLink &&
                    (record.size > kLongestLinkText || record.extra != 0 ||
                     uint64_t{record.name} + record.nameLength + record.size > names_.size()))
                    return false;
            } else if (record.offset != 0 || record.size != 0) {
                return false;
            }
            if ((record.mode & kModeTypeMask) == kModeRegular && record.extra != 0) {
                // Every name of a hard-linked file has its set's one extent.
                if (record.extra > count) return false;
                if (setMembers.size() < record.extra) {
                    setMembers.resize(record.extra, 0);
                    setFirst.resize(record.extra, 0);
                }
                const size_t set = record.extra - 1;
                // The first member is remembered and later ones are compared with it. If nodes 4
                // and 9 are both in set 1, slot 0 counts 2 and node 9 must have node 4's offset
                // and size.
                if (setMembers[set]++ == 0) {
                    setFirst[set] = node;
                } else if (records_[setFirst[set]].offset != record.offset ||
                           records_[setFirst[set]].size != record.size) {
                    return false;
                }
            }
        }
        // Together with the parent checks, this puts every node but the root in exactly one run,
        // that of its parent.
        if (nextChild != count) return false;
        // A set needs at least two names. A count of 0 passes, so set numbers may have gaps.
        for (uint32_t members : setMembers)
            if (members == 1) return false;
        linkCounts_ = std::move(setMembers);

        children_.reserve(count, [](uint32_t) { return std::optional<uint64_t>(); });
        for (size_t node = 1; node < count; ++node) {
            const TreeRecord &record = records_[node];
            const std::string_view name = nameOf(static_cast<Node>(node));
            // Different names can share a hash, so parent and name are compared as well. A slot
            // already taken means the same name twice in one directory, and the tree is refused.
            uint32_t &slot = children_.slot(ChildIndex::hash(record.parent, name), [&](uint32_t other) {
                return records_[other].parent == record.parent && nameOf(other) == name;
            });
            if (slot != ChildIndex::kEmpty) return false;
            slot = static_cast<uint32_t>(node);
            // The table holds node numbers only; the hash of one already in it is worked out again
            // from its record.
            children_.filled([&](uint32_t other) {
                return std::optional<uint64_t>(ChildIndex::hash(records_[other].parent, nameOf(other)));
            });
        }
        return true;
    }

    // Walks down from the root one component at a time. Empty parts are skipped, so "/usr//bin/"
    // finds the same node as "usr/bin", and an empty path or "/" is the root. "." and ".." match
    // nothing, since index() allows no such names.
    std::optional<Node> lookup(std::string_view path) const override {
        Node node = Payload::kRoot;
        while (!path.empty()) {
            const size_t slash = path.find('/');
            const std::string_view name = path.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            if (name.empty()) continue;
            if (!isDirectory(records_[node])) return std::nullopt;
            const uint32_t found = children_.find(
                ChildIndex::hash(node, name),
                [&](uint32_t other) { return records_[other].parent == node && nameOf(other) == name; });
            if (found == ChildIndex::kEmpty) return std::nullopt;
            node = found;
        }
        return node;
    }

    NodeInfo info(Node node) const override {
        if (node >= records_.size()) return {};
        const TreeRecord &record = records_[node];
        NodeInfo info{};
        info.type = *typeOf(record.mode);
        info.permissions = record.mode & kModePermissions;
        info.mtime = record.mtime;
        info.size = record.size;
        info.linkCount = 1;
        // extra has two meanings: a device's number, or a regular file's hard-link set.
        if (info.type == NodeType::CharacterDevice || info.type == NodeType::BlockDevice) {
            info.rdev = record.extra;
        } else if (info.type == NodeType::Regular && record.extra != 0) {
            info.linkSet = record.extra;
            info.linkCount = linkCounts_[record.extra - 1];
        }
        return info;
    }

    std::string_view linkText(Node node) const override {
        if (node >= records_.size() || (records_[node].mode & kModeTypeMask) != kModeSymbolicLink) return {};
        const TreeRecord &record = records_[node];
        // The view points into names_ and lives no longer than the tree.
        return std::string_view(names_).substr(record.name + record.nameLength, record.size);
    }

    Extent extent(Node node) const override {
        if (node >= records_.size()) return {0, 0};
        return {records_[node].offset, records_[node].size};
    }

    // A node that is not a directory has a childCount of 0, so it simply has no children to visit.
    void forEachChild(Node directory, const std::function<bool(std::string_view, Node)> &visit) const override {
        if (directory >= records_.size()) return;
        const TreeRecord &record = records_[directory];
        for (uint32_t child = record.firstChild; child < record.firstChild + record.childCount; ++child)
            if (!visit(nameOf(child), child)) return;
    }

    size_t childCount(Node directory) const override {
        return directory < records_.size() ? records_[directory].childCount : 0;
    }

    Node parentOf(Node node) const override { return node < records_.size() ? records_[node].parent : 0; }
    // A directory's children are one run of numbers, in its listing's order.
    size_t placeInParent(Node node) const override {
        // If the parent's run starts at 10, node 12 is at place 2. The root and unknown nodes give
        // 0.
        return node == 0 || node >= records_.size() ? 0 : node - records_[records_[node].parent].firstChild;
    }

    size_t nodeCount() const override { return records_.size(); }
    const LeftOut &leftOut() const override { return leftOut_; }

    // Must match what serializeTo() writes byte for byte: 8 bytes for the count of entries left
    // out, 1 for how many texts are kept, and 2 before each text for its length.
    uint64_t serializedSize() const override {
        uint64_t leftOut = 8 + 1;
        for (size_t i = 0; i < keptLeftOut(); ++i) leftOut += 2 + leftOutSaid(i).size();
        return kHeaderBytes + uint64_t{records_.size()} * kRecordBytes + names_.size() + leftOut;
    }

    bool serializeTo(const Sink &sink) const override {
        // The records go out in pieces of a buffer this size; the names straight from the tree.
        constexpr size_t kPiece = 1365 * kRecordBytes;  // 64 KiB
        std::vector<uint8_t> piece;
        piece.reserve(kPiece);
        // Lowest byte first, whatever the machine's own order: 0x0102 in two bytes goes out as 02
        // 01.
        auto put = [&](uint64_t value, size_t bytes) {
            for (size_t i = 0; i < bytes; ++i) piece.push_back(static_cast<uint8_t>(value >> 8 * i));
        };
        for (char c : kMagic) piece.push_back(static_cast<uint8_t>(c));
        put(kVersion, 4);
        put(records_.size(), 4);
        put(names_.size(), 4);
        for (const TreeRecord &record : records_) {
            // Sent before a record that would not fit, so the buffer stays within its reserve
            // here. The first piece also carries the 16-byte header and so takes 1364 records,
            // later ones up to 1365.
            if (piece.size() + kRecordBytes > kPiece) {
                if (!sink(piece)) return false;
                piece.clear();
            }
            put(record.offset, 8);
            put(record.size, 8);
            put(static_cast<uint64_t>(record.mtime), 8);
            put(record.name, 4);
            put(record.parent, 4);
            put(record.firstChild, 4);
            put(record.childCount, 4);
            put(record.extra, 4);
            put(record.mode, 2);
            put(record.nameLength, 1);
            // Fills the record up to kRecordBytes; load() refuses anything but zero here.
            put(0, 1);
        }
        if (!piece.empty() && !sink(piece)) return false;
        if (!names_.empty() && !sink({reinterpret_cast<const uint8_t *>(names_.data()), names_.size()})) return false;
        // The last records have already gone out, so the buffer is free for the entries left out.
        piece.clear();
        put(leftOut_.count, 8);
        put(keptLeftOut(), 1);
        for (size_t i = 0; i < keptLeftOut(); ++i) {
            const std::string_view said = leftOutSaid(i);
            put(said.size(), 2);
            piece.insert(piece.end(), said.begin(), said.end());
        }
        return sink(piece);
    }

private:
    size_t keptLeftOut() const { return std::min(leftOut_.first.size(), LeftOut::kKept); }
    std::string_view leftOutSaid(size_t i) const {
        return std::string_view(leftOut_.first[i]).substr(0, kLongestLeftOut);
    }
    std::string_view nameOf(Node node) const {
        return std::string_view(names_).substr(records_[node].name, records_[node].nameLength);
    }

    // Indexed by node number, and unchanged once index() has accepted them.
    std::vector<TreeRecord> records_;
    // Names by offset and length, each symbolic link's followed by its text.
    std::string names_;
    std::vector<uint32_t> linkCounts_;  // by hard-link set, less one
    ChildIndex children_;
    LeftOut leftOut_;
};

}  // namespace

std::unique_ptr<PayloadTree> assembleTree(std::vector<TreeRecord> records, std::string names, uint64_t decodedSize,
                                          LeftOut leftOut) {
    // No more texts than may be kept, and no more than the entries said to be left out.
    if (leftOut.first.size() > LeftOut::kKept || leftOut.first.size() > leftOut.count) return nullptr;
    auto tree = std::make_unique<CompactTree>(std::move(records), std::move(names), std::move(leftOut));
    if (!tree->index(decodedSize)) return nullptr;
    return tree;
}

std::vector<uint8_t> PayloadTree::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(serializedSize());
    // This sink never stops the writing, so the result needs no check.
    serializeTo([&](std::span<const uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    });
    return out;
}

// Every length is tested against the bytes left before it is used, and any doubt gives nullptr.
std::unique_ptr<PayloadTree> PayloadTree::load(std::span<const uint8_t> saved, uint64_t decodedSize) try {
    size_t at = 0;
    // Reads a number lowest byte first and moves on. It checks no bounds itself, so callers must
    // first know that the bytes are there.
    auto take = [&](size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i) value |= uint64_t{saved[at + i]} << 8 * i;
        at += bytes;
        return value;
    };
    if (saved.size() < kHeaderBytes || std::memcmp(saved.data(), kMagic, sizeof kMagic) != 0) return nullptr;
    at = sizeof kMagic;
    if (take(4) != kVersion) return nullptr;
    const uint64_t count = take(4), namesSize = take(4);
    // Dividing avoids an overflowing product, and the limit comes before the vector is allocated.
    // For 112 saved bytes, (112 - 16) / 48 allows at most 2 records. Once count has passed, the
    // second subtraction cannot wrap.
    if (count > (saved.size() - kHeaderBytes) / kRecordBytes ||
        saved.size() - kHeaderBytes - count * kRecordBytes < namesSize)
        return nullptr;
    std::vector<TreeRecord> records(count);
    for (TreeRecord &record : records) {
        record.offset = take(8);
        record.size = take(8);
        record.mtime = static_cast<int64_t>(take(8));
        record.name = static_cast<uint32_t>(take(4));
        record.parent = static_cast<uint32_t>(take(4));
        record.firstChild = static_cast<uint32_t>(take(4));
        record.childCount = static_cast<uint32_t>(take(4));
        record.extra = static_cast<uint32_t>(take(4));
        record.mode = static_cast<uint16_t>(take(2));
        record.nameLength = static_cast<uint8_t>(take(1));
        if (take(1) != 0) return nullptr;
    }
    std::string names(reinterpret_cast<const char *>(saved.data() + at), namesSize);
    at += namesSize;
    // The entries left out, to the last byte.
    LeftOut leftOut;
    // The count takes 8 bytes and the number kept takes 1.
    if (saved.size() - at < 9) return nullptr;
    leftOut.count = take(8);
    const size_t kept = static_cast<size_t>(take(1));
    if (kept > LeftOut::kKept) return nullptr;
    for (size_t i = 0; i < kept; ++i) {
        if (saved.size() - at < 2) return nullptr;
        const size_t length = static_cast<size_t>(take(2));
        if (length > kLongestLeftOut || saved.size() - at < length) return nullptr;
        leftOut.first.emplace_back(reinterpret_cast<const char *>(saved.data() + at), length);
        at += length;
    }
    if (at != saved.size()) return nullptr;
    // The fields have only been read so far; whether they agree with each other and with
    // decodedSize is decided in index().
    return assembleTree(std::move(records), std::move(names), decodedSize, std::move(leftOut));
} catch (const std::bad_alloc &) {
    return nullptr;  // the caller indexes again, or says it cannot
}

}  // namespace payload
