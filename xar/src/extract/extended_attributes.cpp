#include "extract/extended_attributes.h"

#include <xar/extended_attributes.h>

#include <algorithm>
#include <utility>

#include "access/open_archive.h"
#include "extract/extract.h"

namespace xar {

int extendedAttributeElement(const Toc &toc, const PropRun &run, uint32_t index) {
    const auto ea = toc.lookup("ea");
    if (!ea) return -1;  // no element of the archive has the name
    for (uint32_t i = 0; i < run.count; ++i)
        if (run.props[i].name == *ea && run.props[i].parent == kTopLevel && index-- == 0)
            return static_cast<int>(i);
    return -1;
}

bool anyExtendedAttributes(const Toc &toc) {
    // An archive whose elements never have the name, as most have not, costs no pass.
    const auto ea = toc.lookup("ea");
    if (!ea) return false;
    for (const xar_file_entry &file : toc.files())
        for (uint32_t i = 0; i < file.props.count; ++i)
            if (file.props.props[i].name == *ea && file.props.props[i].parent == kTopLevel) return true;
    return false;
}

ExtendedAttributes::ExtendedAttributes(xar_file_t entry) {
    if (!entry) return;
    const Toc &toc = *entry->toc;
    const PropRun &run = entry->props;
    const auto ea = toc.lookup("ea");
    if (!ea) return;
    // One pass: an element's children follow it, so each <ea>'s <name> and <size> come
    // before the next top-level element (of several, the last, as PropRun::child finds).
    struct Found {
        int element;
        int name = -1, size = -1;
    };
    std::vector<Found> found;
    for (uint32_t i = 0; i < run.count; ++i) {
        const Prop &prop = run.props[i];
        if (prop.parent == kTopLevel) {
            if (prop.name == *ea) found.push_back({static_cast<int>(i)});
        } else if (!found.empty() && prop.parent == found.back().element) {
            if (prop.name == Toc::kName) found.back().name = static_cast<int>(i);
            if (prop.name == Toc::kSize) found.back().size = static_cast<int>(i);
        }
    }
    std::vector<Attribute> all;
    all.reserve(found.size());
    for (const Found &f : found) {
        const char *name = toc.textOf(run, f.name);
        if (!name || !*name) continue;  // nothing could ask for it
        const char *size = toc.textOf(run, f.size);
        all.push_back({name, size ? parseDecimal(size) : std::optional<uint64_t>(0), f.element});
    }
    // By name, each name's in document order: its first tells where it appears first, its
    // last is the one that counts.
    std::stable_sort(all.begin(), all.end(), [](const Attribute &a, const Attribute &b) { return a.name < b.name; });
    std::vector<std::pair<int, std::string_view>> firsts;
    for (size_t i = 0; i < all.size();) {
        size_t end = i + 1;
        while (end < all.size() && all[end].name == all[i].name) ++end;
        firsts.emplace_back(all[i].element, all[i].name);
        byName_.push_back(all[end - 1]);
        i = end;
    }
    std::sort(firsts.begin(), firsts.end());
    names_.reserve(firsts.size());
    for (const auto &[element, name] : firsts) names_.push_back(name);
}

const ExtendedAttributes::Attribute *ExtendedAttributes::find(std::string_view name) const {
    const auto at = std::lower_bound(byName_.begin(), byName_.end(), name,
                                     [](const Attribute &a, std::string_view n) { return a.name < n; });
    return at != byName_.end() && at->name == name ? &*at : nullptr;
}

AttributeExtraction extractAttribute(xar_t archive, xar_file_t entry, const ExtendedAttributes::Attribute &attribute,
                                     const std::function<bool()> &stopped, char **buffer, size_t *size) {
    if (!archive || !entry || !buffer || !size || entry->toc != &archive->toc) return AttributeExtraction::Failed;
    try {
        switch (extractElement(*archive, *entry, attribute.element, buffer, size, stopped)) {
        case 0: return AttributeExtraction::Done;
        case kExtractionStopped: return AttributeExtraction::Stopped;
        default: return AttributeExtraction::Failed;
        }
    } catch (...) {
        return AttributeExtraction::Failed;
    }
}

}  // namespace xar
