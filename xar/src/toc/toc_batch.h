// What the TOC scanner hands the builder: entry boundaries, and each entry's own XML.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xar {

struct TocBatch {
    struct Op {
        enum Kind : uint8_t { OpenFile, CloseFile, Segment, Leaf, OpenElement, CloseElement } kind;
        // Segment: where its XML lies in bytes. Leaf (an element of an entry that holds
        // plain text and nothing else, read by the scanner itself): its name, followed
        // in bytes by a NUL, then its NUL-terminated style attribute if styleLength is not
        // kNoText, then its NUL-terminated text unless textLength is kNoText.
        // OpenElement (an element of an entry holding other elements): its name; the
        // elements up to the matching CloseElement are inside it. OpenFile: the raw value
        // of its id attribute, NUL-terminated, unless textLength is kNoText.
        uint32_t offset = 0;
        uint32_t length = 0;
        uint32_t textLength = kNoText;
        uint32_t styleLength = kNoText;
    };
    static constexpr uint32_t kNoText = UINT32_MAX;
    std::string bytes;
    std::vector<Op> ops;
    uint64_t through = 0;  // bytes of XML the scanner had read when it cut the batch

    bool empty() const { return ops.empty(); }
    void clear() {
        bytes.clear();
        ops.clear();
    }
};

}  // namespace xar
