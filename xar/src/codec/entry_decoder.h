// Decoding one entry's encoded bytes, which the decoder reads from their source itself: from
// the start, or (for x-gzip) from a checkpoint saved on an earlier pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "codec/byte_source.h"
#include "codec/decoder.h"
#include "codec/inflater.h"
#include "codec/mapped_buffer.h"

namespace xar {

class EntryDecoder {
public:
    enum class Step { Ok, End, Corrupt, Unreadable, TooMuchMemory };

    virtual ~EntryDecoder() = default;
    EntryDecoder(const EntryDecoder &) = delete;
    EntryDecoder &operator=(const EntryDecoder &) = delete;

    // Decodes into out (not empty), advancing it; Ok once some input was taken or some
    // output made, so that each call is short. End: the stream is complete and ended with
    // the data's last byte; nothing more comes. Corrupt: the bytes do not decode, the
    // stream ends early or runs past the data, or stalls. TooMuchMemory: the codec would
    // need more than Decoder::kMemoryLimit (memoryUse() then says how much).
    Step decode(std::span<uint8_t> &out);

    uint64_t produced() const { return produced_; }  // decoded bytes so far, from the data's start
    uint64_t consumed() const { return readTo_ - (inEnd_ - inAt_); }  // encoded bytes the codec took
    virtual uint64_t memoryUse() const { return 0; }

protected:
    EntryDecoder(const ByteSource &source, uint64_t offset, uint64_t length);
    virtual Decoder::Status codec(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool last) = 0;
    uint64_t dataLength() const { return length_; }
    // Goes on from another position of the same stream, whose codec state the caller sets.
    void reposition(uint64_t consumed, uint64_t produced);
    // Set by codec(): the input goes on at this position of the data (past bytes
    // that need no decoding), once the call's consumption is counted.
    std::optional<uint64_t> skipTo_;

private:
    const ByteSource &source_;
    const uint64_t offset_, length_;  // of the encoded bytes in source_
    MappedBuffer input_;
    size_t inAt_ = 0, inEnd_ = 0;  // input_[inAt_, inEnd_) is read but not yet taken
    uint64_t readTo_ = 0;          // encoded bytes read into input_ so far
    uint64_t produced_ = 0;
    bool ended_ = false;
};

// A point to resume x-gzip data from, saved on an earlier pass.
struct InflateCheckpoint {
    uint64_t consumed, produced;
    Inflater::Snapshot state;
};

class InflateDecoder final : public EntryDecoder {
public:
    InflateDecoder(const ByteSource &source, uint64_t offset, uint64_t length)
        : EntryDecoder(source, offset, length) {}

    std::optional<InflateCheckpoint> save() const;
    // From the checkpoint, or from the start without one.
    void resume(const InflateCheckpoint *checkpoint);

private:
    Decoder::Status codec(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool last) override;

    std::unique_ptr<Inflater> inflater_ = std::make_unique<Inflater>();
};

// Any other encoding, decoded from the start only (ownCheck: as Decoder::forStyle).
class SequentialDecoder final : public EntryDecoder {
public:
    SequentialDecoder(const ByteSource &source, uint64_t offset, uint64_t length, std::string_view style,
                      bool ownCheck)
        : EntryDecoder(source, offset, length), decoder_(Decoder::forStyle(style, ownCheck)) {}

    uint64_t memoryUse() const override { return decoder_ ? decoder_->memoryUse() : 0; }

private:
    Decoder::Status codec(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool last) override {
        return decoder_ ? decoder_->decode(in, out, last) : Decoder::Status::Error;
    }

    std::unique_ptr<Decoder> decoder_;
};

}  // namespace xar
