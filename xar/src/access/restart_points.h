// Where the decoding of one entry can start again: for x-gzip, checkpoints saved as
// decoders pass (one every MiB or so, spaced wider for very large entries so that they
// stay within a few tens of MiB, and all entries' within the process's budget, which
// drops those of the entries used least recently); for x-xz in several blocks, the start of each block
// (codec/xz_blocks.h); for x-bzip2, the blocks decoders have passed (codec/bzip2_blocks.h);
// for the other encodings, only the start. Shared by all the entry's
// decoders.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <string>
#include <vector>

#include "access/reader_budget.h"
#include "codec/bzip2_blocks.h"
#include "codec/entry_decoder.h"
#include "codec/xz_blocks.h"
#include "toc/data_element.h"

namespace xar {

class RestartPoints {
public:
    virtual ~RestartPoints() = default;

    // A decoder at the restart point nearest at or below offset; old, when given, may be
    // reused.
    virtual std::unique_ptr<EntryDecoder> startAt(uint64_t offset, std::unique_ptr<EntryDecoder> old) = 0;
    // Where startAt(offset) would begin.
    virtual uint64_t below(uint64_t offset) const = 0;
    // A decoder made some progress: a chance to save a checkpoint.
    virtual void passed(EntryDecoder &decoder) = 0;
    // A decoder stops where it stands (its cursor goes to another entry): a chance to save
    // a checkpoint there, so that its reader goes on without decoding again.
    virtual void keep(EntryDecoder &) {}
    // How many decoders of this entry may exist at once.
    virtual size_t maxDecoders() const = 0;
    // Whether reads out of order are worth keeping the decoded bytes for (spill_file.h):
    // where a restart may decode far below its offset, or a whole block for each read.
    virtual bool worthSpilling() const { return false; }

    // decodedChecked: the caller verifies a checksum of all the decoded bytes, so a
    // decoder that reads from the start only may skip the stream's own check.
    static std::unique_ptr<RestartPoints> forData(const Archive &archive, const DataElement &data,
                                                  bool decodedChecked);
};

class InflateCheckpoints final : public RestartPoints, public CheckpointHolder {
public:
    InflateCheckpoints(const Archive &archive, const DataElement &data,
                       ReaderBudget &budget = ReaderBudget::process());
    ~InflateCheckpoints();

    std::unique_ptr<EntryDecoder> startAt(uint64_t offset, std::unique_ptr<EntryDecoder> old) override;
    uint64_t below(uint64_t offset) const override;
    void passed(EntryDecoder &decoder) override;
    void keep(EntryDecoder &decoder) override;
    size_t maxDecoders() const override { return 4; }

    uint64_t spacing() const { return spacing_; }
    size_t count() const;
    void dropCheckpoints(bool standing) override;

private:
    std::shared_ptr<const InflateCheckpoint> nearest(uint64_t offset) const;
    // Saves the decoder's state unless has() (under the lock) says it need not; standing:
    // where the reader stands now.
    void save(EntryDecoder &decoder, bool standing, const std::function<bool()> &has);

    const Archive &archive_;
    ReaderBudget &budget_;
    const uint64_t heapOffset_, length_, spacing_;
    mutable std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<const InflateCheckpoint>> points_;  // by decoded offset
    std::optional<uint64_t> standing_;  // the offset of the one where the reader stands
};

class StartOnly final : public RestartPoints {
public:
    StartOnly(const Archive &archive, const DataElement &data, bool ownCheck)
        : archive_(archive), heapOffset_(data.offset), length_(data.length), style_(data.style),
          ownCheck_(ownCheck) {}

    std::unique_ptr<EntryDecoder> startAt(uint64_t, std::unique_ptr<EntryDecoder>) override;
    uint64_t below(uint64_t) const override { return 0; }
    void passed(EntryDecoder &decoder) override;
    size_t maxDecoders() const override;
    bool worthSpilling() const override { return true; }

private:
    const Archive &archive_;
    const uint64_t heapOffset_, length_;
    const std::string style_;
    const bool ownCheck_;
    std::atomic<uint64_t> memoryUse_ = 0;  // of one decoder, once one has started
};

// x-xz data in several blocks: each decoder starts at the block that holds the offset.
class XzBlocks final : public RestartPoints {
public:
    XzBlocks(const Archive &archive, const DataElement &data, std::vector<XzBlock> blocks);

    std::unique_ptr<EntryDecoder> startAt(uint64_t offset, std::unique_ptr<EntryDecoder> old) override;
    uint64_t below(uint64_t offset) const override;
    void passed(EntryDecoder &decoder) override;
    size_t maxDecoders() const override;
    // A restart decodes half a block on average: megabytes, as xz -T writes them.
    bool worthSpilling() const override { return true; }

private:
    size_t blockAt(uint64_t offset) const;

    const Archive &archive_;
    const uint64_t heapOffset_, length_;
    const std::vector<XzBlock> blocks_;
    std::atomic<uint64_t> memoryUse_ = 0;
};

// x-bzip2: each decoder starts at the block nearest below the offset among those decoders
// have passed and checked, one kept in each stretch of spacing() decoded bytes (every block
// but in the largest entries), or at the start; going on forward, it decodes the blocks
// after it on the budget's block decoders too. A block is found only once a decoder has
// passed it, and each restart decodes a whole one: worth spilling too.
class Bzip2Blocks final : public RestartPoints {
public:
    Bzip2Blocks(const Archive &archive, const DataElement &data, ReaderBudget &budget = ReaderBudget::process());

    std::unique_ptr<EntryDecoder> startAt(uint64_t offset, std::unique_ptr<EntryDecoder> old) override;
    uint64_t below(uint64_t offset) const override;
    void passed(EntryDecoder &decoder) override;
    size_t maxDecoders() const override;
    bool worthSpilling() const override { return true; }

    uint64_t spacing() const { return spacing_; }
    size_t count() const;

    // Of every entry in the process, for tests: decoders started at a block, and at the start.
    struct Counters {
        std::atomic<uint64_t> atBlock = 0, atStart = 0;
    };
    static Counters &counters();

private:
    std::optional<Bzip2Point> nearest(uint64_t offset) const;

    const Archive &archive_;
    ReaderBudget &budget_;
    const uint64_t heapOffset_, length_, spacing_;
    std::atomic<uint64_t> memoryUse_ = 0;
    mutable std::mutex mutex_;
    std::map<uint64_t, Bzip2Point> points_;  // by decoded offset
};

}  // namespace xar
