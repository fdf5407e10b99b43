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
        std::string scratch, parentKey, key;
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
            if (auto found = contents->find(parentKey); found != contents->end())
                found->second->addContents(std::move(item));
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
