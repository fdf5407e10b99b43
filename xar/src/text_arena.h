// Append-only store of NUL-terminated texts addressed by 32-bit references.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace xar {

inline constexpr uint32_t kNoText = UINT32_MAX;

// Texts live in blocks that never move, so a pointer handed out stays valid as long as the
// arena. A reference is an offset in a virtual space cut into 1 MiB slots; a block covers
// whole slots, so a reference turns into a pointer with one table lookup.
class TextArena {
public:
    // Copies the text and a terminating NUL; nullopt once the reference space is used up.
    std::optional<uint32_t> add(std::string_view text);

    const char *get(uint32_t ref) const {
        if (ref == kNoText) return nullptr;
        return slots_[ref >> kSlotBits] + (ref & kSlotMask);
    }

private:
    static constexpr unsigned kSlotBits = 20;
    static constexpr uint32_t kSlotMask = (uint32_t{1} << kSlotBits) - 1;
    static constexpr uint64_t kSlotSize = uint64_t{1} << kSlotBits;

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<char *> slots_;
    uint64_t blockStart_ = 0;  // virtual offset of the current block
    uint64_t blockSize_ = 0;
    uint64_t blockUsed_ = 0;
};

}  // namespace xar
