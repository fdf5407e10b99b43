/*
 * Hands out references from a growing virtual space: add packs small texts into a shared block and
 * asks place for a new one when that is full or the text is large.
 */
#include "toc/text_arena.h"

#include <cstring>

namespace xar {

std::optional<uint64_t> TextArena::place(uint64_t size) {
    const uint64_t span = (size + kSlotSize - 1) / kSlotSize * kSlotSize;
    if (spaceEnd_ + span >= kNoText) return std::nullopt;
    auto block = std::make_unique_for_overwrite<char[]>(size);
    // One entry for each slot of span keeps the table in step with the references: 65,537 bytes
    // take two slots of virtual space but only 65,537 bytes of memory.
    for (uint64_t at = 0; at < size; at += kSlotSize) slots_.push_back(block.get() + at);
    blocks_.push_back(std::move(block));
    const uint64_t start = spaceEnd_;
    spaceEnd_ += span;
    reserved_ += size;
    return start;
}

std::optional<uint32_t> TextArena::add(std::string_view text) {
    const uint64_t need = uint64_t{text.size()} + 1;
    std::optional<uint64_t> ref;
    if (need > kLargeText) {
        ref = place(need);  // the block for small texts stays the current one
    } else {
        if (blockUsed_ + need > kSmallBlock) {
            const auto start = place(kSmallBlock);
            if (!start) return std::nullopt;
            blockStart_ = *start;
            blockUsed_ = 0;
        }
        ref = blockStart_ + blockUsed_;
        blockUsed_ += need;
    }
    if (!ref) return std::nullopt;
    // A small text may cross a slot border, as the slots of one block are contiguous in memory.
    char *dest = slots_[*ref >> kSlotBits] + (*ref & kSlotMask);
    std::memcpy(dest, text.data(), text.size());
    dest[text.size()] = '\0';
    return static_cast<uint32_t>(*ref);
}

}  // namespace xar
