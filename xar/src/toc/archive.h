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

#include "codec/byte_source.h"
#include "toc/toc.h"

namespace xar {

// A hard-link set: how many entries read its original's data (the original and every link
// that finds it), and a number of the set's own, 1, 2, ... in the order of the originals in
// the TOC; 0 for an entry alone.
struct HardLinkSet {
    uint32_t number = 0;
    uint32_t members = 1;
};

struct Archive : ByteSource {
    Archive() = default;
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;
    ~Archive() override;

    int fd = -1;
    uint64_t fileSize = 0;
    // The file as its TOC was read from it: all that the index describes.
    struct stat opened {};
    uint64_t heapStart = 0;  // file offset that every heap offset counts from
    xar::Toc toc;
    // Hard-link originals by id, made when a link is first followed (hard_links.cpp).
    mutable std::once_flag originalsFound;
    mutable std::unordered_map<std::string_view, const xar_file_entry *> originals;
    // The sets of more than one by their original, made when a set is first asked about.
    mutable std::once_flag linkSetsFound;
    mutable std::unordered_map<const xar_file_entry *, HardLinkSet> linkSets;

    // Reads exactly bytes.size() bytes at heap offset; false when the range is not all
    // inside the file or the read fails. Safe to call from several threads at once.
    bool readHeap(uint64_t offset, std::span<uint8_t> bytes) const;
    // To the decoders, the archive is its heap.
    bool readAt(uint64_t offset, std::span<uint8_t> bytes) const override { return readHeap(offset, bytes); }
    // Whether the file is still as opened (one fstat): the same device, inode, size,
    // modification and change times. A write, a cut, a metadata change or a rename (which
    // moves the change time too) all count; so does a file that cannot be looked at.
    bool unchanged() const;
};

// Opens and verifies the archive at path into archive (a new one); false with a reason in
// why on failure.
bool openArchive(const char *path, Archive &archive, std::string &why);

// Strict decimal: digits only, no sign, no white space, no overflow.
std::optional<uint64_t> parseDecimal(const char *text);

}  // namespace xar
