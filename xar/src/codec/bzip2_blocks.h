// bzip2 data decoded one block at a time, so that decoding can start again at any block
// an earlier pass reached. A block's bits are found by their 48-bit magic (not byte-aligned)
// and handed to libbz2 alone, shifted onto a byte boundary as a stream of that one block,
// whose combined CRC is the block's own: libbz2 checks the block's CRC, and only a block
// that passes is served. The magic may also occur by chance inside a block's bits: a block
// that fails to decode up to such a candidate is joined with the bits up to the next one.
// Each stream's combined CRC is checked at its end; streams may follow one another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/byte_source.h"
#include "codec/decode_helpers.h"
#include "codec/entry_decoder.h"
#include "codec/mapped_buffer.h"

namespace xar {

// Where a block starts, once a decoder has passed it.
struct Bzip2Point {
    uint64_t bit;             // its magic's first bit, counted from the data's first byte
    uint64_t decodedAt;       // its first decoded byte
    uint32_t combinedBefore;  // the stream's combined CRC of the blocks before it
    uint8_t level;            // the stream's block size, in 100 kB (1 to 9)
};

// The first bit at or after from, before end (bit positions in bytes), where a block's or
// the end of stream's magic starts.
std::optional<uint64_t> findBzip2Magic(std::span<const uint8_t> bytes, uint64_t from, uint64_t end);

// libbz2's arrays, kept from one block to the next (a block stream each time).
class Bzip2Memory;

// Decodes one block: its bits [from, to) of bytes, from its magic to the next boundary.
// Answers its decoded bytes, or nothing when they do not decode and pass its CRC (or would
// be more than a block of that level can hold).
class Bzip2BlockCodec {
public:
    Bzip2BlockCodec();
    ~Bzip2BlockCodec();
    Bzip2BlockCodec(const Bzip2BlockCodec &) = delete;
    Bzip2BlockCodec &operator=(const Bzip2BlockCodec &) = delete;

    // limit, when given, is less than a block may hold: a block larger than that fails too.
    std::optional<std::span<const uint8_t>> decode(std::span<const uint8_t> bytes, uint64_t from, uint64_t to,
                                                   uint8_t level, std::optional<uint64_t> limit = std::nullopt);
    uint64_t memoryUse() const;

    // The most a block of this level decodes to: its run-length stage turns 5 bytes into
    // at most 259.
    static uint64_t maxDecoded(uint8_t level) { return (uint64_t{100000} * level / 5 + 1) * 259; }
    // The most bits a block of this level takes: a code of at most 20 bits per symbol, and
    // its tables.
    static uint64_t maxEncodedBytes(uint8_t level) { return uint64_t{300000} * level + 64 * 1024; }

private:
    std::unique_ptr<Bzip2Memory> memory_;
    std::vector<uint8_t> stream_;  // the block as a stream of its own
    MappedBuffer out_;
};

class Bzip2Ahead;

// With helpers, once it has gone on through a few blocks in a row, the blocks after it are
// decoded ahead on helper threads (codec/bzip2_ahead.h).
class Bzip2BlockDecoder final : public EntryDecoder {
public:
    Bzip2BlockDecoder(const ByteSource &source, uint64_t offset, uint64_t length, DecodeHelpers *helpers = nullptr);
    ~Bzip2BlockDecoder() override;

    // From the block recorded by an earlier pass, or from the data's start.
    void startAt(const Bzip2Point *point);
    // The block served last, once it passed its CRC: a restart point.
    const std::optional<Bzip2Point> &lastBlock() const { return lastBlock_; }
    uint64_t memoryUse() const override;

private:
    enum class State { StreamHeader, Boundary, Failed };

    Decoder::Status codec(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool last) override;
    // Goes on from bit_ as far as the bytes at hand allow: Ok once a block is ready to
    // serve or more input is wanted, End at the data's end, Error otherwise.
    Decoder::Status step(bool last);
    Decoder::Status nextBlock(bool last);
    uint64_t bitsAt(uint64_t bit, unsigned count) const;
    uint64_t haveBits() const { return (pendingAt_ + pending_.size()) * 8; }
    void dropBefore(uint64_t bit);
    // The block at bit_, decoded: served next, and what follows it.
    void accept(uint64_t end, std::span<const uint8_t> bytes);
    // Queues the blocks after it for the helpers, as far as the bytes at hand show them;
    // true when more bytes would let it queue more.
    bool queueAhead();

    Bzip2BlockCodec codec_;
    State state_ = State::StreamHeader;
    std::vector<uint8_t> pending_;  // encoded bytes from pendingAt_ on
    uint64_t pendingAt_ = 0;
    uint64_t bit_ = 0;        // where the next stream header, block or end of stream starts
    uint64_t scanFrom_ = 0;   // where to look for the current block's end next
    unsigned joins_ = 0;      // candidates that ended it too early
    uint8_t level_ = 0;
    uint32_t combined_ = 0;
    bool anyStream_ = false;
    std::span<const uint8_t> ready_;  // the current block's bytes not yet handed out
    std::optional<Bzip2Point> lastBlock_;

    DecodeHelpers *const helpers_;
    std::unique_ptr<Bzip2Ahead> ahead_;
    unsigned inARow_ = 0;               // blocks decoded since the start or a restart
    uint64_t largestBlock_ = 0;         // decoded bytes of the largest block so far
    std::optional<uint64_t> aheadFrom_;  // where the next block to queue starts
    uint64_t aheadScan_ = 0;            // where to look for its end next
    uint8_t aheadLevel_ = 0;
};

}  // namespace xar
