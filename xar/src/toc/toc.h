// The parsed table of contents, kept compactly: interned element names, one text arena,
// and per entry a flat run of property records.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "toc/text_arena.h"

namespace xar {

class Toc;

// One element below an entry (or below <toc>), in document order. Attributes that readers
// need are kept as records too, flagged so that key lookups never see them: "style" under
// its element, "link" under <type>, and a hard-link original's <file id> at the end of its
// entry's run.
struct Prop {
    uint32_t text;    // kNoText when the element holds no text
    uint16_t name;    // interned name id, kAttributeFlag set for an attribute
    uint16_t parent;  // index of the parent record in the same run, kTopLevel at the top
};

inline constexpr uint32_t packNameAndParent(uint16_t name, uint16_t parent) {
    return uint32_t{name} | (uint32_t{parent} << 16);
}

inline constexpr uint16_t kAttributeFlag = 0x8000;
inline constexpr uint16_t kTopLevel = UINT16_MAX;
inline constexpr uint32_t kNoFile = UINT32_MAX;

// A run of property records, with the lookups every reader needs.
struct PropRun {
    const Prop *props = nullptr;
    uint32_t count = 0;

    // The record at "a/b/c", the last of duplicates at every level; -1 when missing.
    int find(const Toc &toc, std::string_view key) const;
    // The last child of parent with that (interned) name; -1 when missing.
    int child(int parent, uint16_t name) const;
};

}  // namespace xar

// An archive entry, the target of xar_file_t.
struct xar_file_entry {
    const xar::Toc *toc;
    uint32_t parent;  // index of the enclosing entry, kNoFile at the top level
    uint32_t name;    // text of the entry's "name" property
    xar::PropRun props;
};

namespace xar {

class Toc {
public:
    // Well-known names, interned first so their ids are fixed.
    enum KnownName : uint16_t { kName, kStyle, kData, kSize, kOffset, kLength, kType,
                                kEncoding, kArchivedChecksum, kExtractedChecksum,
                                kChecksum, kSignature, kXSignature, kLink, kId, kKnownNames };

    Toc();
    Toc(const Toc &) = delete;
    Toc &operator=(const Toc &) = delete;

    // Interned id of an element name; nullopt when too many distinct names exist. Only
    // while the TOC is read.
    std::optional<uint16_t> intern(std::string_view name);
    // Id of a name already seen; nullopt for a name no element has. Reads only, so it is
    // safe from several threads once the TOC is read.
    std::optional<uint16_t> lookup(std::string_view name) const;

    TextArena &texts() { return texts_; }
    const char *text(uint32_t ref) const { return texts_.get(ref); }

    // Entries in iteration order; element addresses stay fixed.
    std::deque<xar_file_entry> &files() { return files_; }
    const std::deque<xar_file_entry> &files() const { return files_; }

    // Moves a finished run into stable storage and answers where it now lives.
    PropRun store(const std::vector<Prop> &run);

    // The memory the TOC takes so far: texts, names, property records and entries.
    uint64_t heldBytes() const;

    // The properties directly below <toc> (checksum, signatures, creation time).
    std::vector<Prop> &tocProps() { return tocProps_; }
    PropRun tocRun() const { return {tocProps_.data(), static_cast<uint32_t>(tocProps_.size())}; }

    // A property's text, nullptr when absent or empty.
    const char *textOf(const PropRun &run, int index) const {
        return index < 0 ? nullptr : text(run.props[index].text);
    }

private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, uint16_t, NameHash, std::equal_to<>> names_;
    // Names repeat in every entry: a small direct-mapped cache spares most hash lookups.
    struct CacheSlot {
        const std::string *name = nullptr;
        uint16_t id = 0;
    };
    static constexpr size_t kCacheSlots = 512;
    static size_t cacheSlot(std::string_view name);
    const CacheSlot *cached(std::string_view name) const;
    CacheSlot cache_[kCacheSlots];
    TextArena texts_;
    std::deque<xar_file_entry> files_;
    std::vector<std::unique_ptr<Prop[]>> propBlocks_;
    size_t propBlockSize_ = 0;
    size_t propBlockFree_ = 0;
    uint64_t propBytes_ = 0;
    uint64_t nameBytes_ = 0;
    std::vector<Prop> tocProps_;
};

}  // namespace xar
