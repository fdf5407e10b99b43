// Reads the compressed TOC from the file into a Toc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/digest.h"
#include "toc/toc.h"

namespace xar {

struct TocSource {
    int fd;
    uint64_t offset;          // where the compressed TOC starts in the file
    uint64_t length;          // its compressed length
    uint64_t inflatedLength;  // what it must inflate to, exactly
};

// Streams the TOC through three threads: reading, hashing and inflating; cutting the XML
// into per-entry fragments; and parsing them into the Toc (on the calling thread). None
// holds the TOC whole. The digest, when given, sees every compressed byte. false with a
// reason in why when the TOC is bad.
bool readToc(const TocSource &source, std::optional<Digest> &digest, Toc &toc, std::string &why);

}  // namespace xar
