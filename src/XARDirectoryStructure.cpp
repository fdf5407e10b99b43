#include "XARDirectoryStructure.h"

#include <libgen.h>

#include <cstring>

std::unique_ptr<XARDirectoryStructure> XARDirectoryStructure::fromXAR(xar_t xar) {
    return std::make_unique<XARDirectoryStructure>(xar);
}

XARDirectoryStructure::XARDirectoryStructure(xar_t xar) { buildContentsTreeFromXAR(xar); }

void XARDirectoryStructure::buildContentsTreeFromXAR(xar_t xar) {
    auto contents = std::make_unique<Contents>(1);
    (*contents)["/"] = XARDirectoryItem::createFakeRoot();

    if (xar_iter_t iterator = xar_iter_new(xar)) {
        // Sized once for every entry, so that it never grows entry by entry.
        size_t entries = 0;
        for (xar_file_t file = xar_file_first(xar, iterator); file; file = xar_file_next(iterator)) ++entries;
        contents->reserve(entries + 1);
        xar_iter_free(iterator);
    }
    if (xar_iter_t iterator = xar_iter_new(xar)) {
        std::string scratch, parentKey, key, lastParentKey;
        XARDirectoryItem *lastParent = nullptr;  // entries come directory by directory
        for (xar_file_t file = xar_file_first(xar, iterator); file; file = xar_file_next(iterator)) {
            std::shared_ptr<XARDirectoryItem> item = XARDirectoryItem::fromXARFile(file);
            const char *path = item->getPath();
            if (!path) continue;  // a nameless entry has no path to stand under

            // dirname may write into its argument, so it works on a copy.
            scratch.assign(path);
            const char *parent = dirname(scratch.data());
            parentKey.assign("/");
            if (std::strcmp(parent, ".") != 0) parentKey.append(parent);
            key.assign("/").append(path);

            (*contents)[key] = item;
            if (key == lastParentKey) lastParent = nullptr;  // a later duplicate took its key
            if (!lastParent || parentKey != lastParentKey) {
                const auto found = contents->find(parentKey);
                lastParent = found == contents->end() ? nullptr : found->second.get();
                lastParentKey = parentKey;
            }
            if (lastParent) lastParent->addContents(std::move(item));
        }
        xar_iter_free(iterator);
    }
    contents_ = std::move(contents);
}

XARDirectoryItem *XARDirectoryStructure::getItemAtPath(std::string_view path) const {
    if (!contents_) return nullptr;
    const auto found = contents_->find(path);
    return found == contents_->end() ? nullptr : found->second.get();
}
