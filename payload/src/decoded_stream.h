// A payload's decoded bytes as a run of chunks, each decodable alone: a pbzx stream's
// chunks, a gzip or zlib stream's spans between checkpoints saved on the indexing pass, a
// raw stream's fixed pieces. Each chunk records a digest of its encoded bytes, checked
// before any of its decoded bytes are handed out, so that an index loaded from disk serves
// only what was checked when it was made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/byte_source.h"

namespace payload {

enum class Wrapping : uint8_t { Raw, Gzip, Zlib, Pbzx };

class ChunkStore;
class StreamBudget;

class DecodedStream {
public:
    struct PassOptions {
        // The digest the whole encoded stream must have: checked as the pass reads it.
        std::string digestName, digestHex;  // empty: none
        unsigned threads = 0;               // 0: every core
        const std::atomic<bool> *cancel = nullptr;
        // What the pass's memory and the stream's reads come out of; nullptr: the process's.
        StreamBudget *budget = nullptr;
        // Filled in by a pbzx pass, when given: how many xz decoders it ran at once, and
        // the memory each keeps for the stream's largest chunk.
        struct Decoders {
            unsigned count = 0;
            uint64_t bytesEach = 0;
        } *decoders = nullptr;
    };
    // The indexing pass: decodes the whole stream, calling sink with the decoded bytes in
    // order (each call's bytes follow the last call's); a sink answering false ends the
    // pass. nullptr with why when the stream does not decode, is cut short, fails its
    // digest, or the sink or cancel ended it.
    static std::unique_ptr<DecodedStream> index(const xar::ByteSource &source, uint64_t size, Wrapping wrapping,
                                                const PassOptions &options,
                                                const std::function<bool(std::span<const uint8_t>)> &sink,
                                                std::string &why);
    // The chunk table as serialize() wrote it, for the same source; nullptr when it does
    // not hold together (sizes that do not add up, offsets outside size, bad lengths).
    static std::unique_ptr<DecodedStream> load(const xar::ByteSource &source, uint64_t size,
                                               std::span<const uint8_t> saved, StreamBudget *budget = nullptr);

    virtual ~DecodedStream() = default;
    virtual std::vector<uint8_t> serialize() const = 0;
    virtual uint64_t decodedSize() const = 0;

    // Decoded bytes at offset: how many (fewer only at the end), or -1 with why. Decodes
    // the chunks that hold them through a cache shared by every reader, and decodes ahead
    // of a reader going forward. Safe from any number of threads at once.
    virtual int64_t read(uint64_t offset, std::span<uint8_t> out, std::string &why) = 0;
    virtual void cancel() = 0;
    // Where its decoded chunks are kept outside memory; nullptr for none.
    virtual const ChunkStore *store() const = 0;
};

}  // namespace payload
