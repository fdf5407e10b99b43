// What reading a TOC may cost in memory, against the XML it came from: the TOC as this
// reader keeps it, and again as an index that files every entry under its path keeps it.
// Each byte of XML pays for one and a half bytes of that, beyond a fixed allowance; a TOC
// whose entries cost more is refused, however small it is compressed.
#pragma once

#include <cstdint>

namespace xar {

struct TocBudget {
    // Free of charge: some 60,000 of the smallest entries, and what little a TOC holds
    // beside its entries. The rest of the fixed 64 MiB is the reading itself.
    static constexpr uint64_t kFreeBytes = uint64_t{32} << 20;
    // An index's cost per entry: its item, its slots in two tables, its attributes and its
    // name in its directory's listing, beyond the copies of its name and path counted apart.
    static constexpr uint64_t kIndexBytesPerEntry = 512;
    static constexpr uint64_t kIndexNameCopies = 3;  // the item's, its directory's table's, the listing's
    static constexpr uint64_t kIndexPathCopies = 2;  // the item's, the index's table's

    static constexpr bool allows(uint64_t spent, uint64_t xmlBytes) {
        return spent <= xmlBytes + xmlBytes / 2 + kFreeBytes;
    }
};

}  // namespace xar
