// Builds the Toc from the scanner's batches: each fragment parsed by pugixml, its elements
// stored as property records of the entry (or of <toc>) that holds it.
#pragma once

#include <cstdint>
#include <string>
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
    bool addProps(const pugi::xml_node &element, uint16_t parent, std::vector<Prop> &run);
    bool openFile();
    void closeFile();
    bool fail(std::string why);

    Toc &toc_;
    std::vector<uint32_t> openFiles_;
    std::vector<std::vector<Prop>> runs_;  // pending properties per open entry
    pugi::xml_document doc_;
    std::string error_;
};

}  // namespace xar
