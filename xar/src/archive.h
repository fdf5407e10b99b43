// An open archive: its file, where its heap starts, and its parsed TOC.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "reader_registry.h"
#include "toc.h"

struct xar_archive {
    xar_archive() = default;
    xar_archive(const xar_archive &) = delete;
    xar_archive &operator=(const xar_archive &) = delete;
    ~xar_archive();

    int fd = -1;
    uint64_t fileSize = 0;
    // The file as its TOC was read from it: all that the index describes.
    struct stat opened {};
    uint64_t heapStart = 0;  // file offset that every heap offset counts from
    xar::Toc toc;
    // Hard-link originals by id, made when a link is first followed (hard_links.cpp).
    mutable std::once_flag originalsFound;
    mutable std::unordered_map<std::string_view, const xar_file_entry *> originals;
    // Entry readers are shared state of the archive, whatever handle they are reached by.
    mutable xar::ReaderRegistry readers;

    // Reads exactly bytes.size() bytes at heap offset; false when the range is not all
    // inside the file or the read fails. Safe to call from several threads at once.
    bool readHeap(uint64_t offset, std::span<uint8_t> bytes) const;
    // Whether the file is still as opened (one fstat): the same device, inode, size,
    // modification and change times. A write, a cut, a metadata change or a rename (which
    // moves the change time too) all count; so does a file that cannot be looked at.
    bool unchanged() const;
};

namespace xar {

// Opens and verifies an archive; nullptr with a reason in why on failure.
std::unique_ptr<xar_archive> openArchive(const char *path, std::string &why);

// Strict decimal: digits only, no sign, no white space, no overflow.
std::optional<uint64_t> parseDecimal(const char *text);

}  // namespace xar
