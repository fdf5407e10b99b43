#include "extended_attributes.h"

namespace xar {

int extendedAttributeElement(const Toc &toc, const PropRun &run, uint32_t index) {
    const auto ea = toc.lookup("ea");
    if (!ea) return -1;  // no element of the archive has the name
    for (uint32_t i = 0; i < run.count; ++i)
        if (run.props[i].name == *ea && run.props[i].parent == kTopLevel && index-- == 0)
            return static_cast<int>(i);
    return -1;
}

}  // namespace xar
