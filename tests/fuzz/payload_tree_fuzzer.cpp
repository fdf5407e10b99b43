// The payload's cpio tree on any bytes: fed in pieces of a size the input picks, finished,
// walked (every node found again by its path, every extent inside the stream), saved and
// loaded back the same; then the saved form with bytes changed, and the input itself,
// loaded as a saved tree and walked.
#include <cstdlib>
#include <string>
#include <vector>

#include "payload_tree.h"

namespace {

using payload::PayloadTree;

void walk(const PayloadTree &tree, uint64_t decodedSize) {
    std::vector<std::pair<PayloadTree::Node, std::string>> pending{{payload::Payload::kRoot, ""}};
    size_t visited = 0;
    while (!pending.empty()) {
        const PayloadTree::Node node = pending.back().first;
        const std::string path = std::move(pending.back().second);
        pending.pop_back();
        ++visited;
        (void)tree.info(node);
        const auto extent = tree.extent(node);
        if (extent.offset > decodedSize || extent.size > decodedSize - extent.offset) std::abort();
        if (tree.lookup(path) != node) std::abort();
        size_t children = 0;
        tree.forEachChild(node, [&](std::string_view name, PayloadTree::Node child) {
            pending.emplace_back(child, path.empty() ? std::string(name) : path + "/" + std::string(name));
            ++children;
            return true;
        });
        if (children != tree.childCount(node)) std::abort();
    }
    if (visited != tree.nodeCount()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    const size_t piece = data[0] == 0 ? input.size() + 1 : data[0];

    payload::TreeBuilder builder;
    bool fed = true;
    for (size_t at = 0; fed && at < input.size(); at += piece)
        fed = builder.feed(input.subspan(at, std::min(piece, input.size() - at)));
    if (const auto tree = fed ? builder.finish() : nullptr) {
        walk(*tree, input.size());
        const auto saved = tree->serialize();
        const auto loaded = PayloadTree::load(saved, input.size());
        if (!loaded || loaded->serialize() != saved) std::abort();
        uint32_t position = 2166136261u;
        for (uint8_t byte : input) position = (position ^ byte) * 16777619u;
        for (int change = 0; change < 8; ++change) {
            auto damaged = saved;
            position = position * 1103515245u + 12345u;
            damaged[position % damaged.size()] ^= static_cast<uint8_t>(position >> 24 | 1);
            if (const auto again = PayloadTree::load(damaged, input.size())) walk(*again, input.size());
        }
    }
    if (const auto tree = PayloadTree::load(input, input.size())) walk(*tree, input.size());
    return 0;
}
