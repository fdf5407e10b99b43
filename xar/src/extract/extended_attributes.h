// An entry's extended attributes: its <ea> elements, each with a <name> and heap data shaped
// like <data>'s.
#pragma once

#include <cstdint>

#include "toc/toc.h"

namespace xar {

// Where the entry's index-th <ea> element (in document order) lies in its run; -1 past the last.
int extendedAttributeElement(const Toc &toc, const PropRun &run, uint32_t index);

// Whether any entry has an <ea> element.
bool anyExtendedAttributes(const Toc &toc);

}  // namespace xar
