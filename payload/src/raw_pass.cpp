// Raw cpio: fixed pieces of the source, each its own chunk.
#include <algorithm>

#include "codec/mapped_buffer.h"
#include "indexing_pass.h"
#include "stream_digest.h"

namespace payload {

// Walks the source once in kRawChunkSize steps, feeding the whole-stream digest and the table from
// the same bytes. Empty input skips the loop: no chunks, yet the digest check at the end still
// decides.
std::optional<ChunkTable> indexRaw(const PassInput &input, std::string &why) {
    StreamDigest whole(input.options.digestName, input.options.digestHex);
    ChunkTable table;
    table.wrapping = Wrapping::Raw;
    table.sourceSize = table.decodedSize = input.size;
    table.chunkLimit = kRawChunkSize;
    xar::MappedBuffer piece(kRawChunkSize);
    auto fail = [&](const std::string &failure) -> std::optional<ChunkTable> {
        whole.matches(failure, input.size, why);
        return std::nullopt;
    };
    for (uint64_t at = 0; at < input.size; at += kRawChunkSize) {
        if (input.cancelled()) return fail("cancelled");
        // The last piece is cut to what remains: 10 bytes at a chunk size of 4 would give 4, 4 and
        // 2.
        const std::span<uint8_t> bytes(piece.data(), static_cast<size_t>(std::min(kRawChunkSize, input.size - at)));
        if (!input.source.readAt(at, bytes)) return fail("the payload cannot be read");
        whole.feed(bytes);
        // Raw bytes decode to themselves, so the source and decoded ranges are the same pair.
        table.chunks.push_back({at, bytes.size(), at, bytes.size(), sha256(bytes), std::nullopt, 0});
        if (!input.sink(bytes)) return fail("its reader stopped");
    }
    if (!whole.matches("", input.size, why)) return std::nullopt;
    return table;
}

}  // namespace payload
