/*
 * Hashes a child's name together with its parent's node number, eight bytes at a time, under a
 * seed drawn at startup, so hashes hold only within one process.
 */
#include "child_index.h"

#include <cstring>
#include <random>

namespace payload {

namespace {

uint64_t mix(uint64_t h) {
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9;
    h ^= h >> 29;
    return h;
}

const uint64_t kSeed = [] {
    std::random_device device;
    return uint64_t{device()} << 32 | device();
}();

}  // namespace

uint64_t ChildIndex::hash(uint32_t parent, std::string_view name) {
    uint64_t h = mix(kSeed ^ (uint64_t{parent} * 0x9e3779b97f4a7c15));
    size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, name.data() + at, 8);
        h = mix(h ^ word) + kSeed;
    }
    // The last 0 to 7 bytes are shifted in below the length: "ab" gives 0x026162.
    uint64_t tail = name.size();
    for (; at < name.size(); ++at) tail = tail << 8 | static_cast<uint8_t>(name[at]);
    return mix(mix(h ^ tail) ^ name.size());
}

}  // namespace payload
