// The finished tree's records, as TreeBuilder makes them and PayloadTree::load reads them:
// nodes numbered breadth first, so that each directory's children are one run of numbers
// in the payload's order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "payload_tree.h"

namespace payload {

struct TreeRecord {
    uint64_t offset = 0, size = 0;  // the data in the decoded stream (a hard link's: its set's)
    int64_t mtime = 0;
    uint32_t name = 0;  // where the name starts in the names (a symbolic link's text follows it)
    uint32_t parent = 0;
    uint32_t firstChild = 0, childCount = 0;  // directories: children [firstChild, firstChild + childCount)
    uint32_t extra = 0;                       // regular files: the hard-link set; devices: rdev
    uint16_t mode = 0;                        // the kind (S_IFMT bits) and permissions
    uint8_t nameLength = 0;
};

// The longest text a symbolic link may have (Linux's PATH_MAX, less its NUL).
inline constexpr uint64_t kLongestLinkText = 4095;

// The tree over records and their names; nullptr when they do not hold together: the root
// not a directory, a parent after its child, children that do not tile the numbers, a name
// out of the names or no name at all, two names alike in one directory, an extent past
// decodedSize, a hard-link set of one.
std::unique_ptr<PayloadTree> assembleTree(std::vector<TreeRecord> records, std::string names, uint64_t decodedSize,
                                          LeftOut leftOut = {});

}  // namespace payload
