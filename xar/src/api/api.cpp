// The C calls, each a thin shell that lets no exception out.
#include <xar/xar.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "access/open_archive.h"
#include "extract/extended_attributes.h"
#include "extract/extract.h"
#include "toc/hard_links.h"

// A cursor over the archive's file list: next is the index of the entry to hand out next, and
// archive stays null until xar_file_first sets it. It points at the archive without owning it, so
// it must not be advanced once that archive is closed.
struct xar_iterator {
    const xar_archive *archive = nullptr;
    size_t next = 0;
};

namespace {
// The handle types point to const; the objects behind them are created non-const, which is what
// makes casting the const away and deleting them well defined.
xar_archive *mutableArchive(xar_t archive) { return const_cast<xar_archive *>(archive); }
xar_iterator *mutableIterator(xar_iter_t iterator) { return const_cast<xar_iterator *>(iterator); }

// Answers an entry and steps past it. At the end next stays where it is, so further calls go on
// answering null. The pointer leads into the archive's own TOC.
xar_file_t entryAt(xar_iterator *iterator) {
    const auto &files = iterator->archive->toc.files();
    if (iterator->next >= files.size()) return nullptr;
    return &files[iterator->next++];
}
}  // namespace

extern "C" {

xar_t xar_open(const char *path, int32_t flags) {
    if (flags != 0) return nullptr;  // this reader does not write archives
    try {
        // The reason for a failure is dropped here: the caller gets only null.
        std::string why;
        return xar::openArchive(path, why).release();
    } catch (...) {
        return nullptr;
    }
}

int xar_close(xar_t archive) {
    if (!archive) return -1;
    // Deletes the archive on leaving the scope. Entries and TOC strings handed out from it dangle
    // from then on.
    std::unique_ptr<xar_archive> owned(mutableArchive(archive));
    return 0;
}

xar_iter_t xar_iter_new(void) {
    try {
        return std::make_unique<xar_iterator>().release();
    } catch (...) {
        return nullptr;
    }
}

void xar_iter_free(xar_iter_t iterator) { std::unique_ptr<xar_iterator> owned(mutableIterator(iterator)); }

xar_file_t xar_file_first(xar_t archive, xar_iter_t iterator) {
    if (!archive || !iterator) return nullptr;
    xar_iterator *it = mutableIterator(iterator);
    // Sets both fields afresh, so one iterator can be rewound or moved to another archive.
    it->archive = archive;
    it->next = 0;
    return entryAt(it);
}

xar_file_t xar_file_next(xar_iter_t iterator) {
    if (!iterator || !iterator->archive) return nullptr;
    return entryAt(mutableIterator(iterator));
}

// Builds the path by following parent links up to a top-level entry. The result comes from malloc
// and belongs to the caller; a missing or empty name anywhere on the way gives null.
char *xar_get_path(xar_file_t entry) {
    if (!entry) return nullptr;
    const xar::Toc &toc = *entry->toc;
    // Measure from the leaf up, then fill from the end back.
    size_t length = 0;
    for (const xar_file_entry *at = entry;; at = &toc.files()[at->parent]) {
        const char *name = toc.text(at->name);
        if (!name || !*name) return nullptr;
        // The extra byte is for the slash before the name or, once per path, the final NUL: "a"
        // holding "b" makes 2 + 2 = 4, the size of "a/b" with its end.
        length += std::strlen(name) + 1;
        if (at->parent == xar::kNoFile) break;
    }
    char *path = static_cast<char *>(std::malloc(length));
    if (!path) return nullptr;
    // For "a/b" end starts at index 3; "b" goes to 2, the slash to 1 and "a" to 0, so the last
    // copy lands exactly on path. Both loops must walk the same names for this to hold.
    char *end = path + length - 1;
    *end = '\0';
    for (const xar_file_entry *at = entry;; at = &toc.files()[at->parent]) {
        const char *name = toc.text(at->name);
        const size_t n = std::strlen(name);
        end -= n;
        std::memcpy(end, name, n);
        if (at->parent == xar::kNoFile) break;
        *--end = '/';
    }
    return path;
}

int32_t xar_prop_get(xar_file_t entry, const char *key, const char **value) {
    if (!entry || !key) return -1;
    const int at = entry->props.find(*entry->toc, key);
    if (at < 0) return -1;
    // With a null value the call only tells whether the property exists.
    if (value) *value = entry->toc->textOf(entry->props, at);
    return 0;
}

const char *xar_attr_get(xar_file_t entry, const char *key, const char *attribute) {
    // Only the style attribute can be asked for; any other name gives null.
    if (!entry || !key || !attribute || std::strcmp(attribute, "style") != 0) return nullptr;
    const int at = entry->props.find(*entry->toc, key);
    if (at < 0) return nullptr;
    return entry->toc->textOf(entry->props, entry->props.child(at, xar::Toc::kStyle | xar::kAttributeFlag));
}

int32_t xar_extract_tobuffersz(xar_t archive, xar_file_t entry, char **buffer, size_t *size) {
    // Comparing TOC addresses refuses an entry that came from another open archive, whose offsets
    // would mean nothing in this heap.
    if (!archive || !entry || !buffer || !size || entry->toc != &archive->toc) return -1;
    try {
        // A hard link is followed to the entry that holds the data before extracting; when none is
        // found the call fails.
        const xar_file_entry *holder = xar::hardLinkOriginal(*archive, *entry);
        return holder ? xar::extract(*archive, *holder, buffer, size) : -1;
    } catch (...) {
        return -1;
    }
}

xar_file_t xar_hardlink_original(xar_t archive, xar_file_t entry) {
    if (!archive || !entry || entry->toc != &archive->toc) return nullptr;
    try {
        return xar::hardLinkOriginal(*archive, *entry);
    } catch (...) {
        return nullptr;
    }
}

int32_t xar_hardlink_set(xar_t archive, xar_file_t entry, uint32_t *number, uint32_t *members) {
    if (!archive || !entry || entry->toc != &archive->toc || !number || !members) return -1;
    try {
        // Computed in full before either output is written, so an exception leaves both untouched.
        const xar::HardLinkSet set = xar::hardLinkSet(*archive, *entry);
        *number = set.number;
        *members = set.members;
        return 0;
    } catch (...) {
        return -1;
    }
}

// A null archive counts as changed.
int32_t xar_archive_changed(xar_t archive) { return !archive || !archive->unchanged(); }

int32_t xar_ea_present(xar_t archive) { return archive && xar::anyExtendedAttributes(archive->toc); }

const char *xar_ea_name(xar_file_t entry, uint32_t index) {
    if (!entry) return nullptr;
    const xar::Toc &toc = *entry->toc;
    const int ea = xar::extendedAttributeElement(toc, entry->props, index);
    if (ea < 0) return nullptr;
    const char *name = toc.textOf(entry->props, entry->props.child(ea, xar::Toc::kName));
    // An attribute without a name gives an empty string, since null already means that there is
    // none at this index.
    return name ? name : "";
}

int32_t xar_ea_extract_tobuffersz(xar_t archive, xar_file_t entry, uint32_t index, char **buffer, size_t *size) {
    if (!archive || !entry || !buffer || !size || entry->toc != &archive->toc) return -1;
    try {
        const int ea = xar::extendedAttributeElement(archive->toc, entry->props, index);
        return ea < 0 ? -1 : xar::extractElement(*archive, *entry, ea, buffer, size);
    } catch (...) {
        return -1;
    }
}

int32_t xar_extract_tobuffer(xar_t archive, xar_file_t entry, char **buffer) {
    size_t size = 0;
    // The size is needed by the call below but not passed on.
    return xar_extract_tobuffersz(archive, entry, buffer, &size);
}

}  // extern "C"
