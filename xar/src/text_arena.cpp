/*
 * Copies texts one after another into the current block and starts a new block when the next text
 * does not fit, so each text stays in one piece.
 */
#include "text_arena.h"

#include <cstring>

namespace xar {

std::optional<uint32_t> TextArena::add(std::string_view text) {
    const uint64_t need = uint64_t{text.size()} + 1;
    if (blockUsed_ + need > blockSize_) {
        const uint64_t start = blockStart_ + blockSize_;
        // A whole number of slots: a need of 10 bytes takes 1 MiB, one of 1,048,577 takes 2 MiB
        // and two slots.
        const uint64_t size = (need + kSlotSize - 1) / kSlotSize * kSlotSize;
        if (start + size >= kNoText) return std::nullopt;
        auto block = std::make_unique_for_overwrite<char[]>(size);
        for (uint64_t offset = 0; offset < size; offset += kSlotSize)
            slots_.push_back(block.get() + offset);
        blocks_.push_back(std::move(block));
        blockStart_ = start;
        blockSize_ = size;
        blockUsed_ = 0;
    }
    const uint64_t ref = blockStart_ + blockUsed_;
    char *dest = slots_[ref >> kSlotBits] + (ref & kSlotMask);
    std::memcpy(dest, text.data(), text.size());
    dest[text.size()] = '\0';
    blockUsed_ += need;
    return static_cast<uint32_t>(ref);
}

}  // namespace xar
