// The extended attributes of the entries asked about: each entry's indexed by name once, at
// the first question, and kept while the archive is open, so that neither a listing nor a
// look-up by name passes over the entry's elements again.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <xar/extended_attributes.h>
#include <xar/xar.h>

class AttributeIndexes {
public:
    // The entry's index, built now if it is the first question. Safe from several threads
    // at once; only the first of them builds it.
    const xar::ExtendedAttributes &of(xar_file_t entry);

private:
    struct Slot {
        std::once_flag built;
        std::optional<xar::ExtendedAttributes> attributes;
    };

    std::mutex mutex_;  // guards the map, not the building
    std::unordered_map<xar_file_t, std::unique_ptr<Slot>> slots_;
};
