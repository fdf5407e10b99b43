// Hard links: which member of a set holds the data that each member reads.
#pragma once

#include "toc/archive.h"

namespace xar {

// The entry whose data the entry reads. A member of a hard-link set that is not its
// original (<type link="ID">hardlink</type>) reads the original's: the first entry marked
// link="original" whose id is ID, or nullptr when there is none. Every other entry, the
// original included, reads its own. A link never leads to another link, so no chain or
// cycle can form.
const xar_file_entry *hardLinkOriginal(const Archive &archive, const xar_file_entry &entry);

// The set whose data the entry reads (HardLinkSet, archive.h): an entry in no set of more
// than one (no link, a set of one, a link whose original is missing) is alone, 1 and 0.
HardLinkSet hardLinkSet(const Archive &archive, const xar_file_entry &entry);

}  // namespace xar
