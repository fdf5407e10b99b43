// bzip2 blocks decoded ahead of a forward decoder on helper threads, and handed back in
// order. The decoder queues each block it expects next (the bits between two boundaries
// its scan found, copied); a helper decodes it with a codec of its own, or the decoder
// itself when it comes to a block no helper has started. A block that fails here is
// decoded again by the decoder's own path, which joins false boundaries, and so is one that
// decodes to more than a helper holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "codec/bzip2_blocks.h"
#include "codec/decode_helpers.h"
#include "codec/mapped_buffer.h"

namespace xar {

class Bzip2Ahead {
public:
    Bzip2Ahead(DecodeHelpers &helpers, unsigned maxHelpers);
    ~Bzip2Ahead();
    Bzip2Ahead(const Bzip2Ahead &) = delete;
    Bzip2Ahead &operator=(const Bzip2Ahead &) = delete;

    // Queues the block at bits [from, to) of the data (bytes holds them, from byte from / 8).
    bool push(uint64_t from, uint64_t to, uint8_t level, std::span<const uint8_t> bytes);
    size_t queued() const;
    // The first block queued, when it starts at from: its end, and its bytes once decoded
    // (nullopt for a block that failed), valid until the next take() or clear(). Decodes it
    // with codec when no helper has started it. Nothing when none is queued there.
    struct Taken {
        uint64_t to;
        std::optional<std::span<const uint8_t>> bytes;
    };
    std::optional<Taken> take(uint64_t from, Bzip2BlockCodec &codec);
    // Drops every block queued (those under way finish unseen).
    void clear();
    uint64_t memoryUse() const;

private:
    struct Block {
        uint64_t from, to;  // bits of the data
        uint8_t level;
        std::vector<uint8_t> bits;  // from byte from / 8
        enum class State { Queued, Running, Done } state = State::Queued;
        std::optional<size_t> size;  // decoded, when it passed
        MappedBuffer out;
    };
    struct Helper {
        std::thread thread;
        bool ended = false;  // its thread is done, and gave its place back
    };
    void work(Helper &self);
    static std::optional<std::span<const uint8_t>> decode(Block &block, Bzip2BlockCodec &codec);

    DecodeHelpers &helpers_;
    const unsigned maxHelpers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Block>> blocks_;
    std::shared_ptr<Block> served_;  // the one take() answered last
    std::list<Helper> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

}  // namespace xar
