#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "toc/archive.h"

namespace xar {

// Largest "data/size" that extraction attempts: the machine's physical memory. Beyond it
// a block is not even asked for, so a lying size cannot get the process killed.
uint64_t maxExtractSize();

// 0 with a new malloc'd block and its size, or -1 with both left as they were.
int32_t extract(const Archive &archive, const xar_file_entry &entry, char **buffer,
                size_t *size);
// What extractElement answers when stopped said so.
inline constexpr int32_t kExtractionStopped = -2;

// The same for the heap data that element (an index into the entry's run) describes: its
// <data>, or an <ea>, whose children are the same. An element without a size holds no bytes:
// 0 with size 0 and no block. stopped, when given, is asked before each piece of heap input
// is read; once it answers true the extraction ends with kExtractionStopped. Without it, data
// whose heap length is out of all proportion to its size (over 16 times it, plus 1 MiB) is
// refused unread: nothing could end such an extraction.
int32_t extractElement(const Archive &archive, const xar_file_entry &entry, int element, char **buffer,
                       size_t *size, const std::function<bool()> &stopped = {});

}  // namespace xar
