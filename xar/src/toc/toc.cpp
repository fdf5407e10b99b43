#include "toc/toc.h"

#include <algorithm>

namespace xar {

namespace {
constexpr std::string_view kKnown[] = {"name", "style", "data", "size", "offset", "length",
                                       "type", "encoding", "archived-checksum",
                                       "extracted-checksum", "checksum", "signature",
                                       "x-signature", "link", "id"};
static_assert(std::size(kKnown) == Toc::kKnownNames);

constexpr size_t kPropBlock = 64 * 1024;  // records per block of run storage
constexpr size_t kNameOverhead = 64;      // a name's node in the table of names
}  // namespace

Toc::Toc() {
    for (auto name : kKnown) intern(name);
}

size_t Toc::cacheSlot(std::string_view name) {
    // Length and end characters tell the names of one archive apart well enough.
    return (name.size() * 7 + static_cast<unsigned char>(name.front()) * 31 +
            static_cast<unsigned char>(name.back())) % kCacheSlots;
}

const Toc::CacheSlot *Toc::cached(std::string_view name) const {
    if (name.empty()) return nullptr;
    const CacheSlot &slot = cache_[cacheSlot(name)];
    if (!slot.name || slot.name->size() != name.size()) return nullptr;
    // Names are short: a plain loop beats a call to memcmp here.
    const char *a = slot.name->data();
    for (size_t i = 0; i < name.size(); ++i)
        if (a[i] != name[i]) return nullptr;
    return &slot;
}

std::optional<uint16_t> Toc::intern(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (const CacheSlot *slot = cached(name)) return slot->id;
    auto found = names_.find(name);
    if (found == names_.end()) {
        if (names_.size() >= kAttributeFlag) return std::nullopt;
        found = names_.emplace(std::string(name), static_cast<uint16_t>(names_.size())).first;
        nameBytes_ += name.size() + kNameOverhead;
    }
    cache_[cacheSlot(name)] = {&found->first, found->second};
    return found->second;
}

std::optional<uint16_t> Toc::lookup(std::string_view name) const {
    if (const CacheSlot *slot = cached(name)) return slot->id;
    if (auto found = names_.find(name); found != names_.end()) return found->second;
    return std::nullopt;
}

PropRun Toc::store(const std::vector<Prop> &run) {
    if (run.empty()) return {};
    // Runs share large blocks so that 100,000 entries do not cost 100,000 allocations,
    // and a block never moves, so nothing is copied while the TOC grows.
    if (propBlockFree_ < run.size()) {
        propBlockSize_ = std::max(kPropBlock, run.size());
        propBlocks_.push_back(std::make_unique_for_overwrite<Prop[]>(propBlockSize_));
        propBytes_ += propBlockSize_ * sizeof(Prop);
        propBlockFree_ = propBlockSize_;
    }
    Prop *dest = propBlocks_.back().get() + (propBlockSize_ - propBlockFree_);
    std::copy(run.begin(), run.end(), dest);
    propBlockFree_ -= run.size();
    return {dest, static_cast<uint32_t>(run.size())};
}

uint64_t Toc::heldBytes() const {
    return texts_.reserved() + propBytes_ + nameBytes_ + files_.size() * sizeof(xar_file_entry) +
           tocProps_.capacity() * sizeof(Prop);
}

int PropRun::child(int parent, uint16_t name) const {
    // Name and parent sit side by side: one comparison per record.
    const uint16_t wantedParent = parent < 0 ? kTopLevel : static_cast<uint16_t>(parent);
    const uint32_t wanted = packNameAndParent(name, wantedParent);
    // Children follow their parent, so the scan stops there.
    for (int i = static_cast<int>(count) - 1; i > parent; --i)
        if (packNameAndParent(props[i].name, props[i].parent) == wanted) return i;
    return -1;
}

int PropRun::find(const Toc &toc, std::string_view key) const {
    int at = -1;
    while (true) {
        const size_t slash = key.find('/');
        const std::string_view component = key.substr(0, slash);
        if (component.empty()) return -1;
        const auto name = toc.lookup(component);
        if (!name) return -1;
        at = child(at, *name);
        if (at < 0) return -1;
        if (slash == std::string_view::npos) return at;
        key.remove_prefix(slash + 1);
    }
}

}  // namespace xar
