// x-xz data in several blocks (as multithreaded xz encoders write it): decoding restarts at
// the start of the block that holds the offset, found through the streams' indexes. Each
// block's check is verified as it ends; the indexes and stream headers and footers between
// blocks were verified when the indexes were read.
#pragma once

#include <lzma.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "access/restart_points.h"

namespace xar {

struct XzBlock {
    uint64_t heapAt;       // where its header starts, from the data's first byte
    uint64_t decodedAt;    // its first decoded byte
    uint64_t decodedSize;
    uint64_t unpaddedSize;
    lzma_check check;
};

// The blocks of the data in order; empty when the indexes cannot be read or do not add
// up to the data's length and size.
std::vector<XzBlock> readXzBlocks(const Archive &archive, const DataElement &data);

class XzBlocks final : public RestartPoints {
public:
    XzBlocks(const Archive &archive, const DataElement &data, std::vector<XzBlock> blocks);

    std::unique_ptr<EntryDecoder> startAt(uint64_t offset, std::unique_ptr<EntryDecoder> old) override;
    uint64_t below(uint64_t offset) const override;
    void passed(EntryDecoder &decoder) override;
    size_t maxDecoders() const override;

private:
    size_t blockAt(uint64_t offset) const;

    const Archive &archive_;
    const uint64_t heapOffset_, length_;
    const std::vector<XzBlock> blocks_;
    std::atomic<uint64_t> memoryUse_ = 0;
};

}  // namespace xar
