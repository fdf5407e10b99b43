/*
 * Decodes xz data block by block, at positions taken from its indexes. readXzBlocks() lists the
 * blocks that hold data; startBlock() then moves the decoder to one of them, and must be called
 * before the first decode, because the data itself opens with a stream header, not a block. From
 * there codec() gathers a block header, checks it against the list, runs the block through liblzma
 * and asks the base class to skip to the next one.
 */
#include "codec/xz_blocks.h"

#include <algorithm>
#include <cstring>

namespace xar {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kIndexMemory = 64 * kMiB;  // for the indexes of one entry

struct IndexFree {
    void operator()(lzma_index *index) const { lzma_index_end(index, nullptr); }
};

}  // namespace

XzBlockDecoder::~XzBlockDecoder() { lzma_end(&stream_); }

// Drops whatever block was under way. The index must be below blocks_.size(), and as blocks_ is a
// reference, the caller's vector must outlive the decoder.
void XzBlockDecoder::startBlock(size_t block) {
    at_ = block;
    headerSize_ = 0;
    inBlock_ = false;
    reposition(blocks_[block].encodedAt, blocks_[block].decodedAt);
}

// A block refused for its memory never reaches the stream, so its need is kept in needed_ and the
// larger figure is reported.
uint64_t XzBlockDecoder::memoryUse() const { return std::max<uint64_t>(lzma_memusage(&stream_), needed_); }

Decoder::Status XzBlockDecoder::codec(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool) {
    if (!inBlock_) {
        // A header can be split between two input chunks; Ok then just asks for another call, with
        // the part so far kept in header_.
        if (!readHeader(in)) return failed_ ? Decoder::Status::Error : Decoder::Status::Ok;
        if (!beginBlock()) return needed_ > 0 ? Decoder::Status::TooMuchMemory : Decoder::Status::Error;
    }
    stream_.next_in = in.data();
    stream_.avail_in = in.size();
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    const lzma_ret rc = lzma_code(&stream_, LZMA_RUN);
    in = in.subspan(static_cast<size_t>(stream_.next_in - in.data()));
    out = out.subspan(static_cast<size_t>(stream_.next_out - out.data()));
    // Lack of progress is no error here: decode() sees that nothing was taken or written and
    // decides what it means.
    if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return Decoder::Status::Ok;
    if (rc != LZMA_STREAM_END) return Decoder::Status::Error;
    // The block is complete, its check verified: on to the next one, or the end.
    inBlock_ = false;
    headerSize_ = 0;
    if (++at_ == blocks_.size()) {
        // Only the index, footer and the like follow the last block. Skipping them leaves no input
        // over, which decode() demands before it accepts End.
        skipTo_ = dataLength();
        return Decoder::Status::End;
    }
    skipTo_ = blocks_[at_].encodedAt;
    return Decoder::Status::Ok;
}

bool XzBlockDecoder::readHeader(std::span<const uint8_t> &in) {
    while (!in.empty()) {
        if (headerSize_ == 0 && in[0] == 0) {  // an index, where a block was due
            failed_ = true;
            return false;
        }
        // The first byte is read alone, as it gives the full size, (byte + 1) * 4: a 2 means 12
        // bytes, so 11 more are wanted. The largest, 255, gives 1024, just what header_ holds.
        const size_t want = headerSize_ == 0 ? 1 : lzma_block_header_size_decode(header_[0]);
        const size_t n = std::min(want - headerSize_, in.size());
        std::memcpy(header_ + headerSize_, in.data(), n);
        headerSize_ += n;
        in = in.subspan(n);
        if (headerSize_ > 1 && headerSize_ == lzma_block_header_size_decode(header_[0])) return true;
    }
    return false;
}

bool XzBlockDecoder::beginBlock() {
    const XzBlock &expected = blocks_[at_];
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    block_ = lzma_block{};
    block_.version = 1;
    block_.check = expected.check;
    block_.filters = filters;
    block_.header_size = lzma_block_header_size_decode(header_[0]);
    if (lzma_block_header_decode(&block_, nullptr, header_) != LZMA_OK) return false;
    // The unpadded size less header and check gives the compressed size: 1000 with a 12-byte
    // header and a 4-byte check leaves 984. A header that states its own sizes must agree; one
    // that leaves them out takes them from the index.
    const bool sizes = lzma_block_compressed_size(&block_, expected.unpaddedSize) == LZMA_OK &&
                       (block_.uncompressed_size == LZMA_VLI_UNKNOWN ||
                        block_.uncompressed_size == expected.decodedSize);
    block_.uncompressed_size = expected.decodedSize;
    // The decoder copies the filters' options, but keeps the block to the end.
    const uint64_t memory = lzma_raw_decoder_memusage(filters);
    // UINT64_MAX means liblzma cannot use this filter chain, so it is not recorded as a memory
    // need.
    if (sizes && memory > Decoder::kMemoryLimit && memory != UINT64_MAX) needed_ = memory;
    const bool started = sizes && memory <= Decoder::kMemoryLimit && lzma_block_decoder(&stream_, &block_) == LZMA_OK;
    lzma_filters_free(filters, nullptr);
    // filters is local to this call while block_ lives on, so the pointer must not stay behind.
    block_.filters = nullptr;
    inBlock_ = started;
    return started;
}

std::vector<XzBlock> readXzBlocks(const ByteSource &source, uint64_t offset, uint64_t length, uint64_t size) {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_index *found = nullptr;
    if (lzma_file_info_decoder(&stream, &found, kIndexMemory, length) != LZMA_OK) return {};
    std::vector<uint8_t> chunk(64 * 1024);
    uint64_t at = 0;
    lzma_ret rc = LZMA_OK;
    // It asks for the footers and indexes, from the end back: a few small reads.
    for (int reads = 0; rc == LZMA_OK || rc == LZMA_SEEK_NEEDED; ++reads) {
        if (rc == LZMA_SEEK_NEEDED) at = stream.seek_pos;
        if (stream.avail_in == 0) {
            // Breaking out here, or on a failed read, leaves rc short of LZMA_STREAM_END, so the
            // result is empty. The cap on reads bounds the loop whatever the data says.
            if (at >= length || reads > 100000) break;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - at));
            if (!source.readAt(offset + at, {chunk.data(), n})) break;
            stream.next_in = chunk.data();
            stream.avail_in = n;
            at += n;
        }
        rc = lzma_code(&stream, LZMA_RUN);
    }
    lzma_end(&stream);
    std::unique_ptr<lzma_index, IndexFree> index(found);
    // Both totals must match what the caller expects, so positions from an index that describes
    // other data are not used.
    if (rc != LZMA_STREAM_END || !index || lzma_index_uncompressed_size(index.get()) != size ||
        lzma_index_file_size(index.get()) != length)
        return {};
    std::vector<XzBlock> blocks;
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index.get());
    // The iterator returns true when no block is left. Blocks that decode to nothing are left out,
    // so each listed block has its own decodedAt, and the decoder skips over the others like any
    // gap.
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_NONEMPTY_BLOCK))
        blocks.push_back({iter.block.compressed_file_offset, iter.block.uncompressed_file_offset,
                          iter.block.uncompressed_size, iter.block.unpadded_size,
                          iter.stream.flags ? iter.stream.flags->check : LZMA_CHECK_NONE});
    return blocks;
}

}  // namespace xar
