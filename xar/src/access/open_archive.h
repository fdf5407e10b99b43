// What a xar_t names: an open archive and the readers of its entries, which every handle on
// it shares.
#pragma once

#include <memory>
#include <string>

#include "access/reader_registry.h"
#include "toc/archive.h"

struct xar_archive : xar::Archive {
    // Declared after the archive, so the readers (whose threads read the file) go first.
    mutable xar::ReaderRegistry readers;
};

namespace xar {

// Opens and verifies an archive; nullptr with a reason in why on failure.
inline std::unique_ptr<xar_archive> openArchive(const char *path, std::string &why) {
    auto archive = std::make_unique<xar_archive>();
    if (!openArchive(path, *archive, why)) return nullptr;
    return archive;
}

}  // namespace xar
