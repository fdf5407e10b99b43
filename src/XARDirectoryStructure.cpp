#include "XARDirectoryStructure.h"

#include <libgen.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

std::unique_ptr<XARDirectoryStructure> XARDirectoryStructure::fromXAR(xar_t xar, std::optional<NSDate> undated) {
    return std::make_unique<XARDirectoryStructure>(xar, undated);
}

XARDirectoryStructure::XARDirectoryStructure(xar_t xar, std::optional<NSDate> undated) {
    buildContentsTreeFromXAR(xar, undated);
}

namespace {

// Reads every entry's properties into its item. The entries are independent and the archive
// is only read, so the work is shared among a few threads; the caller files the items.
std::vector<std::shared_ptr<XARDirectoryItem>> makeItems(const std::vector<xar_file_t> &files,
                                                         std::optional<NSDate> undated) {
    std::vector<std::shared_ptr<XARDirectoryItem>> items(files.size());
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    const size_t share = (files.size() + threads - 1) / threads;
    std::vector<std::exception_ptr> failures(threads);
    auto make = [&](size_t part) {
        try {
            for (size_t i = part * share; i < std::min(files.size(), (part + 1) * share); ++i)
                items[i] = XARDirectoryItem::fromXARFile(files[i], undated);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    size_t part = 1;
    if (files.size() >= 4096) {  // small archives are not worth a thread
        try {
            for (; part < threads; ++part) helpers.emplace_back(make, part);
        } catch (const std::system_error &) {
            // Fewer helpers: this thread does the rest.
        }
    }
    make(0);
    for (size_t rest = part; rest < threads; ++rest) make(rest);
    for (std::thread &helper : helpers) helper.join();
    for (const std::exception_ptr &failure : failures)
        if (failure) std::rethrow_exception(failure);
    return items;
}

// Gives every member of a hard-link set its original's data and attributes, and each set of
// more than one the number and size the reader gives it, so that the volume shows one file
// under several names. A member whose original is missing keeps its own (and cannot be read).
void linkHardLinks(xar_t xar, const std::vector<xar_file_t> &files,
                   const std::vector<std::shared_ptr<XARDirectoryItem>> &items) {
    std::vector<size_t> links;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i]->isHardLink()) links.push_back(i);
    if (links.empty()) return;
    // Originals are typed "hardlink" themselves, so they are among the links.
    std::unordered_map<xar_file_t, size_t> places;
    for (size_t i : links) places.emplace(files[i], i);
    for (size_t i : links) {
        const xar_file_t original = xar_hardlink_original(xar, files[i]);
        if (original == files[i]) {
            uint32_t number = 0, members = 1;
            if (xar_hardlink_set(xar, files[i], &number, &members) == 0 && number)
                items[i]->setHardLinkSet(number, members);
        } else if (const auto place = places.find(original); place != places.end()) {
            items[i]->setHardLinkOriginal(items[place->second]);
        }
    }
}

}  // namespace

void XARDirectoryStructure::buildContentsTreeFromXAR(xar_t xar, std::optional<NSDate> undated) {
    auto contents = std::make_unique<Contents>(1);
    (*contents)["/"] = XARDirectoryItem::createFakeRoot(undated);

    std::vector<xar_file_t> files;
    if (xar_iter_t iterator = xar_iter_new(xar)) {
        for (xar_file_t file = xar_file_first(xar, iterator); file; file = xar_file_next(iterator))
            files.push_back(file);
        xar_iter_free(iterator);
    }
    // Sized once for every entry, so that it never grows entry by entry.
    contents->reserve(files.size() + 1);

    std::string scratch, parentKey, key, lastParentKey;
    XARDirectoryItem *lastParent = nullptr;  // entries come directory by directory
    std::vector<std::shared_ptr<XARDirectoryItem>> items = makeItems(files, undated);
    linkHardLinks(xar, files, items);
    for (std::shared_ptr<XARDirectoryItem> &item : items) {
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
    contents_ = std::move(contents);
}

XARDirectoryItem *XARDirectoryStructure::getItemAtPath(std::string_view path) const {
    if (!contents_) return nullptr;
    const auto found = contents_->find(path);
    return found == contents_->end() ? nullptr : found->second.get();
}
