#pragma once

#include <cstddef>
#include <cstdint>

#include "archive.h"

namespace xar {

// Largest "data/size" that extraction attempts: the machine's physical memory. Beyond it
// a block is not even asked for, so a lying size cannot get the process killed.
uint64_t maxExtractSize();

// 0 with a new malloc'd block and its size, or -1 with both left as they were.
int32_t extract(const xar_archive &archive, const xar_file_entry &entry, char **buffer,
                size_t *size);

}  // namespace xar
