// An entry's extended attributes by name, beside libxar's calls (xar_ea_name,
// xar_ea_extract_tobuffersz), which count them by position and so cost a pass over the entry
// each: one pass here finds them all, and a value's extraction can be stopped midway.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <xar/xar.h>

namespace xar {

class ExtendedAttributes {
public:
    struct Attribute {
        std::string_view name;
        // What its <size> records: 0 without one (it holds nothing), nothing for a size that
        // is no number (its extraction fails).
        std::optional<uint64_t> size;
        int element;  // where its element lies among the entry's properties
    };

    // The entry's own <ea> elements (a hard link's are its own, as with xar_ea_name). Its
    // names stay valid until xar_close.
    explicit ExtendedAttributes(xar_file_t entry);

    // Every name once, in the order of its first appearance; unnamed ones are left out.
    const std::vector<std::string_view> &names() const { return names_; }
    // The one that counts for the name: of several, the last one. nullptr for none.
    const Attribute *find(std::string_view name) const;

private:
    std::vector<std::string_view> names_;
    std::vector<Attribute> byName_;  // one per name, sorted by it
};

enum class AttributeExtraction { Done, Failed, Stopped };

// Extracts the attribute's value as xar_ea_extract_tobuffersz does (Done with a new malloc'd
// block, none for an empty value). stopped is asked before each piece of heap input is read
// (64 KiB at most); once it answers true the extraction ends, Stopped, with nothing handed
// out. The decoded bytes never exceed the recorded size, so the work between two questions
// is bounded however the input decodes. Safe from several threads at once.
AttributeExtraction extractAttribute(xar_t archive, xar_file_t entry, const ExtendedAttributes::Attribute &attribute,
                                     const std::function<bool()> &stopped, char **buffer, size_t *size);

}  // namespace xar
