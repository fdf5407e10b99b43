/*
 * Encodes data as xz and wraps it in pbzx framing. writePbzx cuts the data into pieces, compresses
 * each through xzStream and frames it with pbzxChunk after one pbzxHeader. The framing functions
 * check nothing, so a caller can join them with sizes that do not match the bytes. withDictionary
 * rewrites a finished xz stream's first block header and leaves its compressed data alone.
 */
#include "support/pbzx_writer.h"

#include <lzma.h>

#include <algorithm>
#include <stdexcept>

namespace testing_payload {

std::string xzStream(std::string_view data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t written = 0;
    if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(data.data()),
                                data.size(), reinterpret_cast<uint8_t *>(out.data()), &written,
                                out.size()) != LZMA_OK)
        throw std::runtime_error("xz encoding failed");
    out.resize(written);
    return out;
}

std::string withDictionary(std::string xz, uint32_t dictionary) {
    auto *bytes = reinterpret_cast<uint8_t *>(xz.data());
    lzma_stream_flags flags;
    if (xz.size() < LZMA_STREAM_HEADER_SIZE + 1 || lzma_stream_header_decode(&flags, bytes) != LZMA_OK)
        throw std::runtime_error("not an xz stream");
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(bytes[LZMA_STREAM_HEADER_SIZE]);
    if (lzma_block_header_decode(&block, nullptr, bytes + LZMA_STREAM_HEADER_SIZE) != LZMA_OK ||
        filters[0].id != LZMA_FILTER_LZMA2)
        throw std::runtime_error("not one LZMA2 block");
    static_cast<lzma_options_lzma *>(filters[0].options)->dict_size = dictionary;
    // Written again in the bytes it had: any the new one does not need are padding.
    const uint32_t size = block.header_size;
    // lzma_block_header_size replaces header_size with the least that is needed. The old size is
    // put back before encoding, so the compressed data after the header keeps its place; encoding
    // also renews the header's CRC.
    bool encoded = lzma_block_header_size(&block) == LZMA_OK && block.header_size <= size;
    block.header_size = size;
    encoded = encoded && lzma_block_header_encode(&block, bytes + LZMA_STREAM_HEADER_SIZE) == LZMA_OK;
    // Decoding the header allocated the filter options, so they are freed before a failure is
    // thrown.
    lzma_filters_free(filters, nullptr);
    if (!encoded) throw std::runtime_error("the block header cannot be written again");
    return xz;
}

namespace {

void appendBigEndian(std::string &out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace

std::string pbzxHeader(uint64_t chunkSize) {
    std::string out = "pbzx";
    appendBigEndian(out, chunkSize);
    return out;
}

std::string pbzxChunk(uint64_t decodedSize, std::string_view stored) {
    std::string out;
    appendBigEndian(out, decodedSize);
    appendBigEndian(out, stored.size());
    out.append(stored);
    return out;
}

std::string writePbzx(std::string_view data, uint64_t chunkSize, const std::function<bool(size_t)> &stored) {
    std::string out = pbzxHeader(chunkSize);
    // With 10 bytes and a chunkSize of 4 the pieces are 4, 4 and 2 bytes. chunkSize must be above
    // zero for the loop to advance; empty data gives the header alone.
    for (size_t at = 0, index = 0; at < data.size(); at += chunkSize, ++index) {
        const std::string_view piece = data.substr(at, std::min<size_t>(chunkSize, data.size() - at));
        std::string xz = xzStream(piece);
        // A raw chunk has equal decoded and stored sizes, while an xz chunk is always stored
        // smaller, so the two sizes tell them apart.
        const bool raw = (stored && stored(index)) || xz.size() >= piece.size();
        out += pbzxChunk(piece.size(), raw ? piece : std::string_view(xz));
    }
    return out;
}

}  // namespace testing_payload
