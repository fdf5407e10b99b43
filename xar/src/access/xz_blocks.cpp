/*
 * Gives random access into xz data made of several blocks. readXzBlocks turns the streams' indexes
 * into one list of blocks in decoded order; XzBlocks searches that list for the block holding an
 * offset and sets a decoder at its start. From there the decoder runs forward through the later
 * blocks, checking each header against the index and using skipTo_ to pass over what lies between
 * them. Decoders hold the list by reference, so the XzBlocks that made them must outlive them.
 */
#include "access/xz_blocks.h"

#include <algorithm>
#include <cstring>

namespace xar {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kIndexMemory = 64 * kMiB;     // for the indexes of one entry
constexpr uint64_t kDecoderMemory = 128 * kMiB;  // as for the other encodings' decoders
constexpr size_t kHeaderMax = 1024;              // the largest block header xz allows

// The null allocator means liblzma's default one, which also made the index, since the stream that
// read it sets no other.
struct IndexFree {
    void operator()(lzma_index *index) const { lzma_index_end(index, nullptr); }
};

// Decodes one block after another, skipping what lies between them in the heap.
class XzBlockDecoder final : public EntryDecoder {
public:
    XzBlockDecoder(const Archive &archive, uint64_t heapOffset, uint64_t length,
                   const std::vector<XzBlock> &blocks)
        : EntryDecoder(archive, heapOffset, length), blocks_(blocks) {}
    ~XzBlockDecoder() override { lzma_end(&stream_); }

    // Drops any half-gathered header, so a decoder stopped in the middle of a block can be sent to
    // another one. The liblzma state in stream_ is kept and set up again by beginBlock.
    void startBlock(size_t block) {
        at_ = block;
        headerSize_ = 0;
        inBlock_ = false;
        reposition(blocks_[block].heapAt, blocks_[block].decodedAt);
    }
    // needed_ is zero until beginBlock turns a block down for its memory; from then on it reports
    // what that block asked for.
    uint64_t memoryUse() const override { return std::max<uint64_t>(lzma_memusage(&stream_), needed_); }

private:
    Decoder::Status codec(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool) override {
        if (!inBlock_) {
            // No header yet has two causes: the input ran out, which is Ok and resumes with the
            // next call, or a zero first byte, which set failed_.
            if (!readHeader(in)) return failed_ ? Decoder::Status::Error : Decoder::Status::Ok;
            // needed_ tells a refusal for memory from a header that does not parse or does not
            // agree with the index.
            if (!beginBlock()) return needed_ > 0 ? Decoder::Status::TooMuchMemory : Decoder::Status::Error;
        }
        stream_.next_in = in.data();
        stream_.avail_in = in.size();
        stream_.next_out = out.data();
        stream_.avail_out = out.size();
        const lzma_ret rc = lzma_code(&stream_, LZMA_RUN);
        in = in.subspan(static_cast<size_t>(stream_.next_in - in.data()));
        out = out.subspan(static_cast<size_t>(stream_.next_out - out.data()));
        // LZMA_BUF_ERROR only says that no progress was possible with these spans; decoding goes
        // on once there is more input or room.
        if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return Decoder::Status::Ok;
        if (rc != LZMA_STREAM_END) return Decoder::Status::Error;
        // The block is complete, its check verified: on to the next one, or the end.
        inBlock_ = false;
        headerSize_ = 0;
        if (++at_ == blocks_.size()) {
            // Only the last stream's index and footer can follow here, and they were read already,
            // so the rest of the data is skipped.
            skipTo_ = dataLength();
            return Decoder::Status::End;
        }
        // Blocks of one stream lie next to each other, but between streams there are an index, a
        // footer and the next stream's header to jump over.
        skipTo_ = blocks_[at_].heapAt;
        return Decoder::Status::Ok;
    }

    // Gathers the block header, whose first byte gives its size; true once whole.
    bool readHeader(std::span<const uint8_t> &in) {
        while (!in.empty()) {
            if (headerSize_ == 0 && in[0] == 0) {  // an index, where a block was due
                failed_ = true;
                return false;
            }
            // The first byte b stands for a header of (b + 1) * 4 bytes. With b = 2 that is 12:
            // one byte is copied first, then the other 11, over as many calls as the input takes.
            // The largest b, 255, gives 1024 bytes, which is kHeaderMax.
            const size_t want = headerSize_ == 0 ? 1 : lzma_block_header_size_decode(header_[0]);
            const size_t n = std::min(want - headerSize_, in.size());
            std::memcpy(header_ + headerSize_, in.data(), n);
            headerSize_ += n;
            in = in.subspan(n);
            if (headerSize_ > 1 && headerSize_ == lzma_block_header_size_decode(header_[0])) return true;
        }
        return false;
    }

    // The sizes the index gives must agree with the header's, and the block decoder checks
    // that the block has them.
    bool beginBlock() {
        const XzBlock &expected = blocks_[at_];
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        block_ = lzma_block{};
        block_.version = 1;
        block_.check = expected.check;
        block_.filters = filters;
        block_.header_size = lzma_block_header_size_decode(header_[0]);
        // The check type and header size must be set before this call, as liblzma reads both. On
        // success it fills filters with options it allocates, which are freed below whether or not
        // the decoder starts.
        if (lzma_block_header_decode(&block_, nullptr, header_) != LZMA_OK) return false;
        // Works out the compressed size from the index's unpadded size, less header and check, and
        // fails if the header states another one.
        const bool sizes = lzma_block_compressed_size(&block_, expected.unpaddedSize) == LZMA_OK &&
                           (block_.uncompressed_size == LZMA_VLI_UNKNOWN ||
                            block_.uncompressed_size == expected.decodedSize);
        // A header may leave its decoded size out; with the index's size put in, a block that
        // decodes to any other length is an error.
        block_.uncompressed_size = expected.decodedSize;
        // The decoder copies the filters' options, but keeps the block to the end.
        const uint64_t memory = lzma_raw_decoder_memusage(filters);
        // UINT64_MAX is liblzma's answer for a filter chain it does not support, so it counts as
        // an error and not as a need for memory.
        if (sizes && memory > Decoder::kMemoryLimit && memory != UINT64_MAX) needed_ = memory;
        const bool started = sizes && memory <= Decoder::kMemoryLimit && lzma_block_decoder(&stream_, &block_) == LZMA_OK;
        lzma_filters_free(filters, nullptr);
        // filters is a local array, and block_ lives on after this returns, so the pointer must
        // not stay behind.
        block_.filters = nullptr;
        inBlock_ = started;
        return started;
    }

    const std::vector<XzBlock> &blocks_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    lzma_block block_{};  // the block decoding now
    size_t at_ = 0;       // its index in blocks_
    uint8_t header_[kHeaderMax];
    size_t headerSize_ = 0;
    bool inBlock_ = false, failed_ = false;
    uint64_t needed_ = 0;  // what a block refused for its memory would have needed
};

}  // namespace

std::vector<XzBlock> readXzBlocks(const Archive &archive, const DataElement &data) {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_index *found = nullptr;
    if (lzma_file_info_decoder(&stream, &found, kIndexMemory, data.length) != LZMA_OK) return {};
    std::vector<uint8_t> chunk(64 * 1024);
    uint64_t at = 0;
    lzma_ret rc = LZMA_OK;
    // It asks for the footers and indexes, from the end back: a few small reads.
    for (int reads = 0; rc == LZMA_OK || rc == LZMA_SEEK_NEEDED; ++reads) {
        // seek_pos counts from the first byte of the data. liblzma marks the old input as used up
        // when it asks for a seek, so avail_in is zero and the next chunk is read from the new
        // place.
        if (rc == LZMA_SEEK_NEEDED) at = stream.seek_pos;
        if (stream.avail_in == 0) {
            // The limit on rounds stops data that keeps asking for seeks. Each break leaves rc
            // short of LZMA_STREAM_END, so the result is an empty list.
            if (at >= data.length || reads > 100000) break;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), data.length - at));
            if (!archive.readHeap(data.offset + at, {chunk.data(), n})) break;
            stream.next_in = chunk.data();
            stream.avail_in = n;
            at += n;
        }
        rc = lzma_code(&stream, LZMA_RUN);
    }
    lzma_end(&stream);
    std::unique_ptr<lzma_index, IndexFree> index(found);
    if (rc != LZMA_STREAM_END || !index || lzma_index_uncompressed_size(index.get()) != data.size ||
        lzma_index_file_size(index.get()) != data.length)
        return {};
    std::vector<XzBlock> blocks;
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index.get());
    // Empty blocks are left out: one would share its decoded offset with the block after it, and
    // blockAt relies on each start being distinct.
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_NONEMPTY_BLOCK))
        blocks.push_back({iter.block.compressed_file_offset, iter.block.uncompressed_file_offset,
                          iter.block.uncompressed_size, iter.block.unpadded_size,
                          iter.stream.flags ? iter.stream.flags->check : LZMA_CHECK_NONE});
    return blocks;
}

XzBlocks::XzBlocks(const Archive &archive, const DataElement &data, std::vector<XzBlock> blocks)
    : archive_(archive), heapOffset_(data.offset), length_(data.length), blocks_(std::move(blocks)) {}

// Finds the last block starting at or before offset. With starts 0, 100 and 200, offset 150 makes
// upper_bound stop at the third block, and one step back gives index 1. An offset past the end
// gives the last block.
size_t XzBlocks::blockAt(uint64_t offset) const {
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                                        [](uint64_t at, const XzBlock &block) { return at < block.decodedAt; });
    return after == blocks_.begin() ? 0 : static_cast<size_t>(after - blocks_.begin() - 1);
}

// The list must not be empty, here and in startAt, because blockAt returns 0 for an empty one and
// that index is then used.
uint64_t XzBlocks::below(uint64_t offset) const { return blocks_[blockAt(offset)].decodedAt; }

std::unique_ptr<EntryDecoder> XzBlocks::startAt(uint64_t offset, std::unique_ptr<EntryDecoder> old) {
    // For a moment both pointers own the same decoder, so old has to let go at once. A decoder of
    // another type stays in old and is destroyed with it. A reused one keeps the block list it was
    // made with, so it must come from this same XzBlocks.
    std::unique_ptr<XzBlockDecoder> decoder(dynamic_cast<XzBlockDecoder *>(old.get()));
    if (decoder) (void)old.release();
    else decoder = std::make_unique<XzBlockDecoder>(archive_, heapOffset_, length_, blocks_);
    decoder->startBlock(blockAt(offset));
    return decoder;
}

void XzBlocks::passed(EntryDecoder &decoder) {
    // Relaxed order is enough, as the figure guards no other data and only feeds maxDecoders.
    memoryUse_.store(std::max(memoryUse_.load(std::memory_order_relaxed), decoder.memoryUse()),
                     std::memory_order_relaxed);
}

size_t XzBlocks::maxDecoders() const {
    const uint64_t each = memoryUse_.load(std::memory_order_relaxed);
    // Zero means that no use is known yet and allows 4 decoders. A use of 100 MiB gives 128 / 100
    // = 1, and the clamp still allows one when the use is above the whole budget.
    return each == 0 ? 4 : static_cast<size_t>(std::clamp<uint64_t>(kDecoderMemory / each, 1, 4));
}

}  // namespace xar
