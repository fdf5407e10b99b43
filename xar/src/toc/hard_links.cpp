#include "toc/hard_links.h"

#include <cstring>
#include <unordered_map>

namespace xar {

const xar_file_entry *hardLinkOriginal(const Archive &archive, const xar_file_entry &entry) {
    const Toc &toc = archive.toc;
    const PropRun &run = entry.props;
    const int type = run.child(-1, Toc::kType);
    const char *typeText = toc.textOf(run, type);
    if (!typeText || std::strcmp(typeText, "hardlink") != 0) return &entry;
    const char *link = toc.textOf(run, run.child(type, Toc::kLink | kAttributeFlag));
    // A hard link that names no original carries its own data, like the original.
    if (!link || std::strcmp(link, "original") == 0) return &entry;

    // Only originals keep their id (see TocBuilder), so the table is small; it is made
    // when a link is first followed, and archives without links never pay for it.
    std::call_once(archive.originalsFound, [&] {
        for (const xar_file_entry &file : toc.files())
            if (const char *id = toc.textOf(file.props, file.props.child(-1, Toc::kId | kAttributeFlag)))
                archive.originals.emplace(id, &file);  // the first of duplicate ids stays
    });
    const auto found = archive.originals.find(link);
    return found == archive.originals.end() ? nullptr : found->second;
}

HardLinkSet hardLinkSet(const Archive &archive, const xar_file_entry &entry) {
    const xar_file_entry *original = hardLinkOriginal(archive, entry);
    if (!original) return {};
    // Counted over the whole TOC when a set is first asked about; archives without links
    // never pay for it.
    std::call_once(archive.linkSetsFound, [&] {
        std::unordered_map<const xar_file_entry *, uint32_t> links;  // by original, itself excluded
        for (const xar_file_entry &file : archive.toc.files()) {
            const xar_file_entry *to = hardLinkOriginal(archive, file);
            if (to && to != &file) ++links[to];
        }
        if (links.empty()) return;
        uint32_t number = 0;
        for (const xar_file_entry &file : archive.toc.files())
            if (const auto found = links.find(&file); found != links.end())
                archive.linkSets.emplace(&file, HardLinkSet{++number, found->second + 1});
    });
    const auto found = archive.linkSets.find(original);
    return found == archive.linkSets.end() ? HardLinkSet{} : found->second;
}

}  // namespace xar
