// What the TOC scanner hands the builder: entry boundaries, and each entry's own XML.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xar {

struct TocBatch {
    struct Op {
        enum Kind : uint8_t { OpenFile, CloseFile, Segment } kind;
        uint32_t offset = 0;  // Segment: where its XML lies in bytes
        uint32_t length = 0;
    };
    std::string bytes;
    std::vector<Op> ops;

    bool empty() const { return ops.empty(); }
    void clear() {
        bytes.clear();
        ops.clear();
    }
};

}  // namespace xar
