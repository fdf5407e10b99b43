// Builds the Toc from the scanner's batches: each fragment parsed by pugixml, its elements
// stored as property records of the entry (or of <toc>) that holds it. What the entries
// cost is held against the XML read so far (TocBudget), and an entry's name may not be
// longer than FUSE passes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "toc/toc.h"
#include "toc/toc_batch.h"

namespace xar {

class TocBuilder {
public:
    // The longest name an entry may have, in bytes, after base64: what FUSE passes on
    // (FUSE_NAME_MAX), and room for the longest name macOS allows (255 UTF-16 units).
    static constexpr size_t kMaxNameBytes = 1024;

    explicit TocBuilder(Toc &toc) : toc_(toc) {}

    // Parses the batch's fragments in place. false once the TOC is found bad.
    bool apply(TocBatch &batch);
    // After the last batch, with the length of the whole XML: checks what the entries'
    // paths will cost, which is known only once every name is.
    bool finish(uint64_t xmlBytes);
    const std::string &error() const { return error_; }

private:
    bool parseFragment(char *text, size_t length);
    bool addLeaf(std::vector<Prop> &run, std::string_view name, const char *style, const char *text);
    bool openElement(std::string_view name);
    uint16_t currentParent() const { return containers_.empty() ? kTopLevel : containers_.back(); }
    bool addProps(pugi::xml_node element, uint16_t parent, std::vector<Prop> &run);
    // Stores a text, reusing the last one stored for the same element name when equal.
    std::optional<uint32_t> storeText(size_t slot, const char *text);
    bool openFile(std::optional<std::string_view> id);
    std::vector<Prop> &currentRun() { return runs_[openFiles_.size() - 1]; }  // innermost entry's
    bool closeFile();
    static std::optional<std::string> attributeText(std::string_view raw);
    // What the TOC and an index of it cost so far, paths aside.
    uint64_t spent() const;
    bool withinBudget(uint64_t spent, uint64_t xmlBytes);
    bool fail(std::string why);

    Toc &toc_;
    std::vector<uint32_t> openFiles_;
    std::vector<std::vector<Prop>> runs_;  // pending properties per open entry
    std::vector<std::optional<std::string>> ids_;  // its raw id (its end may come in a later batch)
    std::vector<size_t> runsCharged_;      // the capacity of each already counted
    uint64_t runBytes_ = 0;
    uint64_t entryNameBytes_ = 0;
    uint64_t through_ = 0;  // XML bytes read when the batch being applied was cut
    std::vector<uint16_t> containers_;      // the innermost entry's open elements, in its run
    std::vector<uint32_t> lastText_;  // per element name; the style attribute last
    static constexpr size_t kStyleSlot = kAttributeFlag;
    static constexpr size_t kLinkSlot = kAttributeFlag + 1;
    pugi::xml_document doc_;
    std::string error_;
};

}  // namespace xar
