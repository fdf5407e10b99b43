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
// arena. A reference is an offset in a virtual space cut into 64 KiB slots, and every block
// spans whole slots, so a reference turns into a pointer with one table lookup. Small
// texts share 1 MiB blocks; a large one gets a block of exactly its size, so no block
// wastes more than the 64 KiB at its end.
class TextArena {
public:
    // Copies the text and a terminating NUL; nullopt once the reference space is used up.
    std::optional<uint32_t> add(std::string_view text);

    // The bytes its blocks take.
    uint64_t reserved() const { return reserved_; }

    const char *get(uint32_t ref) const {
        if (ref == kNoText) return nullptr;
        return slots_[ref >> kSlotBits] + (ref & kSlotMask);
    }

private:
    // A new block of size bytes over the next whole slots; its virtual offset, nullopt
    // when the space is used up.
    std::optional<uint64_t> place(uint64_t size);

    static constexpr unsigned kSlotBits = 16;
    static constexpr uint32_t kSlotMask = (uint32_t{1} << kSlotBits) - 1;
    static constexpr uint64_t kSlotSize = uint64_t{1} << kSlotBits;
    static constexpr uint64_t kSmallBlock = 16 * kSlotSize;
    static constexpr uint64_t kLargeText = kSlotSize;  // with its NUL

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<char *> slots_;
    uint64_t spaceEnd_ = 0;             // of the virtual space handed out
    uint64_t blockStart_ = 0;           // virtual offset of the block for small texts
    uint64_t blockUsed_ = kSmallBlock;  // none yet: as if full
    uint64_t reserved_ = 0;
};

}  // namespace xar
