// Builds the Toc from the scanner's batches: each fragment parsed by pugixml, its elements
// stored as property records of the entry (or of <toc>) that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "toc.h"
#include "toc_batch.h"

namespace xar {

class TocBuilder {
public:
    explicit TocBuilder(Toc &toc) : toc_(toc) {}

    // Parses the batch's fragments in place. false once the TOC is found bad.
    bool apply(TocBatch &batch);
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
    bool fail(std::string why);

    Toc &toc_;
    std::vector<uint32_t> openFiles_;
    std::vector<std::vector<Prop>> runs_;  // pending properties per open entry
    std::vector<std::optional<std::string>> ids_;  // its raw id (its end may come in a later batch)
    std::vector<uint16_t> containers_;      // the innermost entry's open elements, in its run
    std::vector<uint32_t> lastText_;  // per element name; the style attribute last
    static constexpr size_t kStyleSlot = kAttributeFlag;
    static constexpr size_t kLinkSlot = kAttributeFlag + 1;
    pugi::xml_document doc_;
    std::string error_;
};

}  // namespace xar
