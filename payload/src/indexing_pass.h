// The indexing passes, one per wrapping: each decodes the whole stream once, hands the
// decoded bytes to the sink in order, and records the chunk table that reads decode from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "chunk_store.h"
#include "chunk_table.h"
#include "codec/byte_source.h"
#include "decoded_stream.h"

namespace payload {

using Sink = std::function<bool(std::span<const uint8_t>)>;

// What every pass shares: its source, options, and the flag that ends it (the caller's
// cancel, or the pass's own stop once any part of it failed).
struct PassInput {
    const xar::ByteSource &source;
    uint64_t size;
    const DecodedStream::PassOptions &options;
    const Sink &sink;
    ChunkStore *store;  // where the decoded chunks are kept, when not nullptr
    bool cancelled() const { return options.cancel && options.cancel->load(std::memory_order_relaxed); }
};

std::optional<ChunkTable> indexRaw(const PassInput &input, std::string &why);
std::optional<ChunkTable> indexInflated(const PassInput &input, Wrapping wrapping, std::string &why);
std::optional<ChunkTable> indexPbzx(const PassInput &input, std::string &why);

}  // namespace payload
