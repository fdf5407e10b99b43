// A run of bytes that owns its malloc'd block and frees it with free(); moved, never copied.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

class NSData {
public:
    NSData() = default;  // empty

    // Takes over a block from malloc without copying it; length must not exceed the block.
    static NSData dataWithBytesNoCopy(void *bytes, size_t length) { return NSData(bytes, length); }

    const void *bytes() const { return bytes_.get(); }
    size_t length() const { return length_; }
    std::string_view view() const { return {static_cast<const char *>(bytes()), length_}; }

private:
    struct FreeBlock {
        void operator()(void *block) const { std::free(block); }
    };
    NSData(void *bytes, size_t length) : bytes_(bytes), length_(bytes ? length : 0) {}

    std::unique_ptr<void, FreeBlock> bytes_;
    size_t length_ = 0;
};
