// The children of every directory of a tree by (parent, name), in one open-addressing table
// of node numbers: a few bytes a node, where a map's nodes would cost tens. The table keeps
// no keys; the caller says whether a node matches and what a node's hash is.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace payload {

class ChildIndex {
public:
    static constexpr uint32_t kEmpty = UINT32_MAX;

    // Keyed with a number drawn once a process, so that no payload can pick names that
    // all fall on one slot.
    static uint64_t hash(uint32_t parent, std::string_view name);

    // Room for count nodes without growing.
    void reserve(size_t count, auto hashOf) {
        if (count + count / 2 >= slots_.size()) rehash(std::bit_ceil(count + count / 2 + 1), hashOf);
    }

    // The slot of the node that matches, or the empty slot where it would go.
    uint32_t &slot(uint64_t hash, auto matches) {
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            uint32_t &node = slots_[at];
            if (node == kEmpty || matches(node)) return node;
        }
    }
    // The node that matches, or kEmpty.
    uint32_t find(uint64_t hash, auto matches) const {
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const uint32_t node = slots_[at];
            if (node == kEmpty || matches(node)) return node;
        }
    }
    // After an empty slot was filled: grows while it is two thirds full.
    void filled(auto hashOf) {
        if (++used_ * 3 >= slots_.size() * 2) rehash(slots_.size() * 2, hashOf);
    }

    size_t bytes() const { return slots_.capacity() * sizeof(uint32_t); }

private:
    // hashOf(node) answers the node's hash, or nothing for a node no longer worth a slot.
    void rehash(size_t size, auto hashOf) {
        std::vector<uint32_t> old(size, kEmpty);
        old.swap(slots_);
        used_ = 0;
        const size_t mask = slots_.size() - 1;
        for (uint32_t node : old) {
            if (node == kEmpty) continue;
            const auto hash = hashOf(node);
            if (!hash) continue;
            size_t at = *hash & mask;
            while (slots_[at] != kEmpty) at = (at + 1) & mask;
            slots_[at] = node;
            ++used_;
        }
    }

    std::vector<uint32_t> slots_ = std::vector<uint32_t>(16, kEmpty);
    size_t used_ = 0;
};

}  // namespace payload
