// xz data in several blocks (as multithreaded xz encoders write it): the blocks, found
// through the streams' indexes, and a decoder that starts at any of them. Each block's
// check is verified as it ends; the indexes and stream headers and footers between blocks
// were verified when the indexes were read.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/byte_source.h"
#include "codec/entry_decoder.h"

namespace xar {

struct XzBlock {
    uint64_t encodedAt;    // where its header starts, from the data's first byte
    uint64_t decodedAt;    // its first decoded byte
    uint64_t decodedSize;
    uint64_t unpaddedSize;
    lzma_check check;
};

// The blocks of the xz data at [offset, offset + length) of source, in order; empty when
// the indexes cannot be read or do not add up to the length and the decoded size.
std::vector<XzBlock> readXzBlocks(const ByteSource &source, uint64_t offset, uint64_t length, uint64_t size);

// Decodes one block after another, skipping what lies between them in the source.
class XzBlockDecoder final : public EntryDecoder {
public:
    XzBlockDecoder(const ByteSource &source, uint64_t offset, uint64_t length, const std::vector<XzBlock> &blocks)
        : EntryDecoder(source, offset, length), blocks_(blocks) {}
    ~XzBlockDecoder() override;

    void startBlock(size_t block);
    uint64_t memoryUse() const override;

private:
    Decoder::Status codec(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool) override;
    // Gathers the block header, whose first byte gives its size; true once whole.
    bool readHeader(std::span<const uint8_t> &in);
    // The sizes the index gives must agree with the header's, and the block decoder checks
    // that the block has them.
    bool beginBlock();

    static constexpr size_t kHeaderMax = 1024;  // the largest block header xz allows

    const std::vector<XzBlock> &blocks_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    lzma_block block_{};  // the block decoding now
    size_t at_ = 0;       // its index in blocks_
    uint8_t header_[kHeaderMax];
    size_t headerSize_ = 0;
    bool inBlock_ = false, failed_ = false;
    uint64_t needed_ = 0;  // what a block refused for its memory would have needed
};

}  // namespace xar
