// An entry's <data> element (or one shaped like it), read and checked for what every reader
// of its bytes needs: the decoded size, a range inside the heap, a known encoding and
// checksums of known kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/digest.h"
#include "toc/archive.h"

namespace xar {

// A checksum element to check: its digest running, and the hex it must end as.
struct Check {
    std::optional<Digest> digest;
    const char *hex = nullptr;
};

// false when the element is there but cannot be checked (unknown or missing style).
bool prepareCheck(const Toc &toc, const PropRun &run, int element, Check &check);
// Whether the digest, now finished, matches; true when there is nothing to check.
bool passes(Check &check);

struct DataElement {
    uint64_t size = 0;    // decoded bytes
    uint64_t offset = 0;  // heap offset of the encoded bytes
    uint64_t length = 0;  // encoded bytes
    std::string style;    // the encoding's style, "" when there is none
    bool raw = true;      // stored as they are (no encoding, or application/octet-stream)
    Check archived, extracted;
};

// The data described by element (an index into the entry's run, -1 when it has none);
// nullopt with a reason when it cannot be read. A regular file without data is empty.
std::optional<DataElement> readDataElement(const Archive &archive, const xar_file_entry &entry,
                                           int element, std::string &why);

}  // namespace xar
