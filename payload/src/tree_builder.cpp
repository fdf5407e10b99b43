// TreeBuilder: the cpio archive read as its bytes pass, header by header. File data is
// counted past, never kept, but for the ten bytes that tell a hard link's placeholder and
// the texts of symbolic links, which the tree keeps: ls -l reads every one, and each read
// of the stream would decode a whole chunk for a few bytes. What a later entry of the same
// name replaces (its text, its hard-link record, a directory's whole subtree) goes at
// once: a payload of one name repeated must not hold every copy until the end.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>

#include "child_index.h"
#include "compact_tree.h"
#include "cpio_header.h"
#include "payload_tree.h"

namespace payload {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint64_t kLongestNameSize = 4097;  // a path of 4096 bytes and its NUL
constexpr size_t kLongestComponent = 255;
constexpr std::string_view kTrailer = "TRAILER!!!";
// What Apple's writer leaves in the names of a hard-linked file that do not carry its data.
constexpr std::string_view kPlaceholder = "NULLcanary";

// A node while the tree grows: its children a list in the payload's order.
struct BuildNode {
    uint64_t offset = 0, size = 0;
    int64_t mtime = 0;
    uint32_t name = 0, parent = 0;
    uint32_t firstChild = kNone, lastChild = kNone, nextSibling = kNone;
    // Children numbered below it belong to a directory this name was before it became a
    // file: still in the child index, no longer anyone's.
    uint32_t liveChildrenFrom = 0;
    uint32_t rdev = 0;      // devices; symbolic links: its text's slot in texts
    uint32_t link = kNone;  // its entry's hard-link record
    uint16_t mode = 0;
    uint8_t nameLength = 0;
    bool implicit = false;  // a parent the payload never listed
};

// The nodes in chunks that never move: a vector's growth would hold the old nodes and
// twice as many new ones at once, the peak of the whole pass.
class BuildNodes {
public:
    BuildNode &operator[](size_t node) { return chunks_[node / kChunk][node % kChunk]; }
    const BuildNode &operator[](size_t node) const { return chunks_[node / kChunk][node % kChunk]; }
    size_t size() const { return size_; }
    void push_back(const BuildNode &node) {
        if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<BuildNode[]>(kChunk));
        chunks_.back()[size_++ % kChunk] = node;
    }

private:
    static constexpr size_t kChunk = 4096;
    std::vector<std::unique_ptr<BuildNode[]>> chunks_;
    size_t size_ = 0;
};

struct LinkRecord {
    uint64_t dev, ino;
    uint64_t entry;  // its entry's place in the payload: records are reused, their order is not it
    uint32_t node;   // kNone: a free record
    bool placeholder = false;
};

bool isSymbolicLinkMode(uint32_t mode) { return (mode & kModeTypeMask) == kModeSymbolicLink; }

bool isDirectoryMode(uint32_t mode) { return (mode & kModeTypeMask) == kModeDirectory; }

std::string printable(std::string_view name) {
    std::string out;
    for (char c : name.substr(0, 200)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    if (name.size() > 200) out += "...";
    return out;
}

}  // namespace

struct TreeBuilder::State {
    enum class Phase { Header, Name, Data, Done, Broken };
    Phase phase = Phase::Header;
    uint64_t position = 0;     // bytes fed so far
    uint64_t entryOffset = 0;  // where the current entry's header starts
    std::optional<CpioFormat> format;
    uint8_t header[kCpioLongestHeader];
    size_t headerHave = 0;
    CpioHeader entry;
    std::string name;  // the name with its NUL and its padding
    uint64_t nameWant = 0;
    uint64_t dataLeft = 0;  // the data and, in newc, its padding
    uint64_t dataPadding = 0;
    uint32_t sum = 0;
    bool summing = false;
    uint8_t head[kPlaceholder.size()];
    size_t headHave = 0;
    uint32_t headLink = kNone;  // the link record whose data passes, to tell a placeholder
    bool keepingText = false;   // the data passing is a symbolic link's text
    uint32_t textSlot = kNone;  // its slot

    std::string why;
    LeftOut leftOut;

    BuildNodes nodes;
    std::string names;
    // Each symbolic link's text in a slot of its own, so that the text of one replaced
    // goes at once, wherever it is; freed slots are taken again.
    std::vector<std::string> texts;
    std::vector<uint32_t> freeTexts;
    uint64_t textBytes = 0;
    ChildIndex children;
    std::vector<LinkRecord> links;
    std::vector<uint32_t> freeLinks;
    uint64_t entries = 0;  // entries filed so far
    std::vector<std::string_view> components;
    int64_t newestMtime = 0;
    bool rootListed = false;

    State() {
        BuildNode root;
        root.mode = kModeDirectory | 0755;
        root.parent = 0;
        nodes.push_back(root);
    }

    bool fail(std::string text) {
        why = std::move(text);
        phase = Phase::Broken;
        return false;
    }
    void skip(std::string_view path, std::string_view reason) {
        if (leftOut.first.size() < LeftOut::kKept) leftOut.first.push_back(printable(path) + ": " + std::string(reason));
        ++leftOut.count;
    }

    std::string_view nameOf(uint32_t node) const {
        return std::string_view(names).substr(nodes[node].name, nodes[node].nameLength);
    }
    std::optional<uint64_t> indexedHash(uint32_t node) const {
        const uint32_t parent = nodes[node].parent;
        if (node < nodes[parent].liveChildrenFrom) return std::nullopt;  // no longer anyone's: drop it
        return ChildIndex::hash(parent, nameOf(node));
    }

    // The child of parent with that name, or kNone; a name no longer anyone's counts as none.
    uint32_t &childSlot(uint32_t parent, std::string_view component) {
        return children.slot(ChildIndex::hash(parent, component), [&](uint32_t node) {
            return nodes[node].parent == parent && nameOf(node) == component;
        });
    }
    bool isLive(uint32_t node) const { return node >= nodes[nodes[node].parent].liveChildrenFrom; }

    // A new child at the end of parent's listing, taking slot.
    std::optional<uint32_t> addChild(uint32_t parent, std::string_view component, uint32_t &slot) {
        if (nodes.size() >= kNone - 1 || names.size() + component.size() > UINT32_MAX) return std::nullopt;
        const auto node = static_cast<uint32_t>(nodes.size());
        BuildNode child;
        child.name = static_cast<uint32_t>(names.size());
        child.nameLength = static_cast<uint8_t>(component.size());
        child.parent = parent;
        names.append(component);
        nodes.push_back(child);
        BuildNode &up = nodes[parent];
        if (up.lastChild == kNone) up.firstChild = node;
        else nodes[up.lastChild].nextSibling = node;
        up.lastChild = node;
        const bool wasEmpty = slot == ChildIndex::kEmpty;
        slot = node;
        if (wasEmpty) children.filled([this](uint32_t other) { return indexedHash(other); });
        return node;
    }

    // What node holds beside itself, its text and its hard-link record, given back.
    void release(uint32_t node) {
        BuildNode &gone = nodes[node];
        if (isSymbolicLinkMode(gone.mode) && gone.rdev != kNone) {
            textBytes -= texts[gone.rdev].size();
            texts[gone.rdev] = std::string();
            freeTexts.push_back(gone.rdev);
            gone.rdev = kNone;
        }
        if (gone.link != kNone) {
            links[gone.link].node = kNone;
            freeLinks.push_back(gone.link);
            gone.link = kNone;
        }
    }

    // What a later entry at the name of node does to it: the later one wins.
    void takeOver(uint32_t node, uint32_t mode) {
        BuildNode &taken = nodes[node];
        release(node);
        if (isDirectoryMode(taken.mode) && !isDirectoryMode(mode)) {
            // Its subtree is no longer anyone's: what its nodes hold goes with it. Each node
            // is let go once, so this costs no more than filing them did.
            std::vector<uint32_t> below;
            for (uint32_t child = taken.firstChild; child != kNone; child = nodes[child].nextSibling)
                below.push_back(child);
            while (!below.empty()) {
                const uint32_t gone = below.back();
                below.pop_back();
                release(gone);
                for (uint32_t child = nodes[gone].firstChild; child != kNone; child = nodes[child].nextSibling)
                    below.push_back(child);
            }
            taken.firstChild = taken.lastChild = kNone;
            taken.liveChildrenFrom = static_cast<uint32_t>(nodes.size());
        }
        taken.mode = static_cast<uint16_t>(mode);
        taken.offset = taken.size = 0;
        taken.rdev = 0;
        taken.implicit = false;
    }

    // The name's components, or why it is refused.
    std::optional<std::string_view> splitName(std::string_view text) {
        components.clear();
        if (text.size() > kLongestNameSize - 1) return "a path longer than 4096 bytes";
        if (text.starts_with('/')) return "an absolute name";
        if (text.starts_with("./")) text.remove_prefix(2);
        while (!text.empty()) {
            const size_t slash = text.find('/');
            const std::string_view component = text.substr(0, slash);
            text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
            if (component.empty() || component == ".") continue;
            if (component == "..") return "a name that climbs out with \"..\"";
            if (component.size() > kLongestComponent) return "a name with a part longer than 255 bytes";
            components.push_back(component);
        }
        return std::nullopt;
    }

    // Files the entry whose header and name have passed; false when the tree cannot grow.
    bool fileEntry(std::string_view text, uint64_t dataOffset) {
        uint32_t mode = entry.mode & 0xffff;
        uint64_t size = 0, offset = 0;
        uint32_t rdev = 0;
        switch (mode & kModeTypeMask) {
        case kModeRegular:
            size = entry.fileSize;
            offset = size ? dataOffset : 0;
            break;
        case kModeSymbolicLink:
            if (entry.fileSize > kLongestLinkText) {
                skip(text, "a symbolic link whose text is longer than 4095 bytes");
                return true;
            }
            size = entry.fileSize;
            offset = size ? dataOffset : 0;
            break;
        case kModeCharacterDevice:
        case kModeBlockDevice:
            if (const auto number = linuxDeviceNumber(entry.rdevMajor, entry.rdevMinor)) {
                rdev = *number;
            } else {
                mode = kModeRegular | (mode & kModePermissions);  // an empty file where Linux has no such device
            }
            break;
        case kModeDirectory:
        case kModeFifo:
        case kModeSocket: break;
        default: skip(text, "an unknown kind of file"); return true;
        }
        if (const auto refusal = splitName(text)) {
            skip(text, *refusal);
            return true;
        }
        newestMtime = std::max(newestMtime, entry.mtime);
        if (components.empty()) {
            if (!isDirectoryMode(mode)) {
                skip(text, "names the root, but not as a directory");
                return true;
            }
            nodes[0].mode = static_cast<uint16_t>(mode);
            nodes[0].mtime = entry.mtime;
            rootListed = true;
            return true;
        }
        uint32_t parent = 0;
        for (size_t i = 0;; ++i) {
            uint32_t &slot = childSlot(parent, components[i]);
            const bool last = i + 1 == components.size();
            uint32_t node = slot;
            if (node == ChildIndex::kEmpty || !isLive(node)) {
                const auto added = addChild(parent, components[i], slot);
                if (!added) return fail("its cpio archive has more entries than pelto can index");
                node = *added;
                if (!last) {
                    nodes[node].mode = kModeDirectory | 0755;
                    nodes[node].implicit = true;
                }
            } else if (!last && !isDirectoryMode(nodes[node].mode)) {
                takeOver(node, kModeDirectory | 0755);  // a later entry inside it makes it a directory
                nodes[node].implicit = true;
            } else if (last) {
                takeOver(node, mode);
            }
            if (last) {
                BuildNode &filed = nodes[node];
                filed.mode = static_cast<uint16_t>(mode);
                filed.mtime = entry.mtime;
                filed.implicit = false;
                filed.offset = offset;
                filed.size = size;
                filed.rdev = rdev;
                if ((mode & kModeTypeMask) == kModeSymbolicLink) {
                    if (textBytes + size > UINT32_MAX)
                        return fail("its cpio archive has more link text than pelto can index");
                    if (freeTexts.empty()) {
                        if (texts.size() >= kNone) return fail("its cpio archive has more entries than pelto can index");
                        texts.emplace_back();
                        freeTexts.push_back(static_cast<uint32_t>(texts.size() - 1));
                    }
                    filed.rdev = freeTexts.back();
                    freeTexts.pop_back();
                    texts[filed.rdev].reserve(static_cast<size_t>(size));
                    textBytes += size;
                    keepingText = true;
                    textSlot = filed.rdev;
                }
                if ((entry.mode & kModeTypeMask) == kModeRegular && entry.nlink > 1) {
                    const LinkRecord record{entry.dev, entry.ino, entries, node};
                    if (freeLinks.empty()) {
                        if (links.size() >= kNone) return fail("its cpio archive has more entries than pelto can index");
                        links.push_back(record);
                        filed.link = static_cast<uint32_t>(links.size() - 1);
                    } else {
                        filed.link = freeLinks.back();
                        freeLinks.pop_back();
                        links[filed.link] = record;
                    }
                    if (size == kPlaceholder.size()) headLink = filed.link;
                }
                ++entries;
                return true;
            }
            parent = node;
        }
    }

    // After the name: the entry filed, and its data to pass.
    bool nameRead() {
        const std::string_view raw = std::string_view(name).substr(0, entry.nameSize);
        const uint64_t dataOffset = position;
        dataLeft = entry.fileSize;
        dataPadding = format ? cpioPadding(*format, entry.fileSize) : 0;
        summing = format == CpioFormat::NewcWithChecksum && (entry.mode & kModeTypeMask) == kModeRegular;
        sum = 0;
        headHave = 0;
        headLink = kNone;
        keepingText = false;
        phase = Phase::Data;
        if (raw.back() != '\0') {
            skip(raw, "a name that does not end with a NUL");
            return true;
        }
        const std::string_view text = raw.substr(0, raw.size() - 1);
        if (text == kTrailer) {
            phase = Phase::Done;
            return true;
        }
        if (text.find('\0') != std::string_view::npos) {
            skip(text.substr(0, text.find('\0')), "a NUL inside its name");
            return true;
        }
        return fileEntry(text, dataOffset);
    }

    bool headerRead() {
        const auto parsed = parseCpioHeader(*format, {header, headerHave});
        if (!parsed)
            return fail("its cpio archive has a header field that is not a number at offset " +
                        std::to_string(entryOffset));
        entry = *parsed;
        if (entry.nameSize == 0 || entry.nameSize > kLongestNameSize)
            return fail("its cpio archive has a name " +
                        std::string(entry.nameSize == 0 ? "of no length" : "longer than any path") +
                        " in the header at offset " + std::to_string(entryOffset));
        nameWant = entry.nameSize + cpioPadding(*format, headerHave + entry.nameSize);
        name.clear();
        phase = Phase::Name;
        return true;
    }

    bool dataPassed() {
        if (summing && sum != entry.checksum)
            return fail("its cpio archive's data of the entry at offset " + std::to_string(entryOffset) +
                        " does not match its checksum");
        if (headLink != kNone && headHave == kPlaceholder.size() &&
            std::memcmp(head, kPlaceholder.data(), kPlaceholder.size()) == 0)
            links[headLink].placeholder = true;
        phase = Phase::Header;
        headerHave = 0;
        return true;
    }

    bool feed(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            switch (phase) {
            case Phase::Done: position += bytes.size(); return true;
            case Phase::Broken: return false;
            case Phase::Header: {
                if (headerHave == 0) entryOffset = position;
                const size_t want = (headerHave < kCpioMagicSize ? kCpioMagicSize : cpioHeaderSize(*format)) - headerHave;
                const size_t take = std::min(want, bytes.size());
                std::memcpy(header + headerHave, bytes.data(), take);
                headerHave += take;
                position += take;
                bytes = bytes.subspan(take);
                if (headerHave == kCpioMagicSize && take == want) {
                    format = cpioFormat({header, kCpioMagicSize});
                    if (!format)
                        return fail("its cpio archive has no header where one should start, at offset " +
                                    std::to_string(entryOffset));
                } else if (headerHave > kCpioMagicSize && headerHave == cpioHeaderSize(*format)) {
                    if (!headerRead()) return false;
                }
                break;
            }
            case Phase::Name: {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(nameWant - name.size(), bytes.size()));
                name.append(reinterpret_cast<const char *>(bytes.data()), take);
                position += take;
                bytes = bytes.subspan(take);
                if (name.size() == nameWant && !nameRead()) return false;
                if (phase == Phase::Data && dataLeft + dataPadding == 0 && !dataPassed()) return false;
                break;
            }
            case Phase::Data: {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(dataLeft + dataPadding, bytes.size()));
                const size_t data = static_cast<size_t>(std::min<uint64_t>(dataLeft, take));
                if (headLink != kNone && headHave < sizeof head) {
                    const size_t copy = std::min(sizeof head - headHave, data);
                    std::memcpy(head + headHave, bytes.data(), copy);
                    headHave += copy;
                }
                if (keepingText) texts[textSlot].append(reinterpret_cast<const char *>(bytes.data()), data);
                if (summing)
                    for (size_t i = 0; i < data; ++i) sum += bytes[i];
                dataLeft -= data;
                dataPadding -= take - data;
                position += take;
                bytes = bytes.subspan(take);
                if (dataLeft + dataPadding == 0 && !dataPassed()) return false;
                break;
            }
            }
        }
        return phase != Phase::Broken;
    }

    std::string cutShort() const {
        switch (phase) {
        case Phase::Header:
            if (headerHave == 0) return "its cpio archive ends without a trailer";
            return "its cpio archive ends in the middle of the header at offset " + std::to_string(entryOffset);
        case Phase::Name:
            return "its cpio archive ends in the middle of the name in the header at offset " +
                   std::to_string(entryOffset);
        default:
            return "its cpio archive ends before the data of the entry at offset " + std::to_string(entryOffset) +
                   " does (" + std::to_string(entry.fileSize) + " bytes)";
        }
    }

    // The hard-link sets: every member gets the extent of the one that carries the data.
    void joinLinks(const std::vector<uint32_t> &numbered) {
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < links.size(); ++i)
            if (links[i].node != kNone && numbered[links[i].node] != kNone) order.push_back(i);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return std::tie(links[a].dev, links[a].ino, links[a].entry) <
                   std::tie(links[b].dev, links[b].ino, links[b].entry);
        });
        // Sets numbered in the order of their first member in the payload.
        std::vector<std::pair<uint32_t, uint32_t>> sets;  // first record, end in order
        for (size_t begin = 0, end; begin < order.size(); begin = end) {
            end = begin + 1;
            while (end < order.size() && links[order[end]].dev == links[order[begin]].dev &&
                   links[order[end]].ino == links[order[begin]].ino)
                ++end;
            if (end - begin > 1) sets.emplace_back(static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
        }
        std::sort(sets.begin(), sets.end(),
                  [&](auto a, auto b) { return links[order[a.first]].entry < links[order[b.first]].entry; });
        uint32_t number = 0;
        for (const auto &[begin, end] : sets) {
            ++number;
            // The member with the most data, a placeholder counting as none; if every one is
            // a placeholder, the text is the file's own.
            uint32_t carrier = links[order[begin]].node;
            bool carrierReal = false;
            for (uint32_t i = begin; i < end; ++i) {
                const LinkRecord &member = links[order[i]];
                const bool real = !member.placeholder;
                if ((real && !carrierReal) || (real == carrierReal && nodes[member.node].size > nodes[carrier].size)) {
                    carrier = member.node;
                    carrierReal = real;
                }
            }
            for (uint32_t i = begin; i < end; ++i) {
                BuildNode &member = nodes[links[order[i]].node];
                member.offset = nodes[carrier].offset;
                member.size = nodes[carrier].size;
                member.rdev = number;  // the set, in TreeRecord::extra
            }
        }
    }

    std::unique_ptr<PayloadTree> finish() {
        if (phase == Phase::Broken) return nullptr;
        if (phase != Phase::Done) {
            fail(cutShort());
            return nullptr;
        }
        if (!rootListed) nodes[0].mtime = newestMtime;
        // Breadth first, so that each directory's children are one run of numbers.
        std::vector<uint32_t> numbered(nodes.size(), kNone), order{0};
        numbered[0] = 0;
        for (size_t at = 0; at < order.size(); ++at)
            for (uint32_t child = nodes[order[at]].firstChild; child != kNone; child = nodes[child].nextSibling) {
                numbered[child] = static_cast<uint32_t>(order.size());
                order.push_back(child);
            }
        joinLinks(numbered);
        children = ChildIndex();
        links = std::vector<LinkRecord>();
        freeLinks = std::vector<uint32_t>();
        std::vector<TreeRecord> records(order.size());
        std::string finalNames;
        finalNames.reserve(names.size());
        for (size_t at = 0; at < order.size(); ++at) {
            const BuildNode &node = nodes[order[at]];
            TreeRecord &record = records[at];
            record.offset = node.offset;
            record.size = node.size;
            record.mtime = node.implicit ? nodes[0].mtime : node.mtime;
            record.name = static_cast<uint32_t>(finalNames.size());
            record.nameLength = node.nameLength;
            finalNames.append(nameOf(order[at]));
            record.parent = numbered[node.parent];
            record.mode = node.mode;
            record.extra = node.rdev;
            if ((node.mode & kModeTypeMask) == kModeSymbolicLink) {
                // The text follows the name.
                std::string &text = texts[node.rdev];
                finalNames.append(std::string_view(text).substr(0, static_cast<size_t>(node.size)));
                text = std::string();  // not held twice
                record.extra = 0;
            }
            if (node.firstChild != kNone) {
                record.firstChild = numbered[node.firstChild];
                for (uint32_t child = node.firstChild; child != kNone; child = nodes[child].nextSibling)
                    ++record.childCount;
            }
        }
        const uint64_t decodedSize = position;
        // Given back before the index is made, so that the two are not held at once.
        nodes = BuildNodes();
        names = std::string();
        texts = std::vector<std::string>();
        freeTexts = std::vector<uint32_t>();
        auto tree = assembleTree(std::move(records), std::move(finalNames), decodedSize, leftOut);
        if (!tree) fail("its cpio archive makes a tree that does not hold together");
        phase = Phase::Broken;  // finished: nothing more to feed
        return tree;
    }
};

TreeBuilder::TreeBuilder() : state_(std::make_unique<State>()) {}
TreeBuilder::~TreeBuilder() = default;

// What no memory is left for ends the pass like a lie would: the caller is a pass on
// threads of its own, which nothing thrown may cross.
constexpr const char *kNoMemory = "its cpio archive needs more memory to index than there is";

bool TreeBuilder::feed(std::span<const uint8_t> bytes) {
    try {
        return state_->feed(bytes);
    } catch (const std::bad_alloc &) {
        return state_->fail(kNoMemory);
    }
}

std::unique_ptr<PayloadTree> TreeBuilder::finish() {
    try {
        return state_->finish();
    } catch (const std::bad_alloc &) {
        state_->fail(kNoMemory);
        return nullptr;
    }
}
const std::string &TreeBuilder::why() const { return state_->why; }
const std::vector<std::string> &TreeBuilder::skipped() const { return state_->leftOut.first; }
uint64_t TreeBuilder::skippedCount() const { return state_->leftOut.count; }
TreeBuilder::Held TreeBuilder::held() const {
    return {state_->textBytes, state_->texts.size() - state_->freeTexts.size(),
            state_->links.size() - state_->freeLinks.size()};
}

}  // namespace payload
