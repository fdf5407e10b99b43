/*
 * Feeds a codec from a byte source chunk by chunk and turns its raw progress into steps. decode()
 * refills the buffer, lets the virtual codec() advance both spans, counts what it took and wrote,
 * applies any skip it asked for, and only then judges the status. InflateDecoder adds save() and
 * resume(), which keep the codec's state and the stream position together.
 */
#include "codec/entry_decoder.h"

#include <algorithm>

namespace xar {

namespace {

constexpr size_t kInputChunk = 256 * 1024;

}  // namespace

EntryDecoder::EntryDecoder(const ByteSource &source, uint64_t offset, uint64_t length)
    : source_(source), offset_(offset), length_(length), input_(kInputChunk) {}

void EntryDecoder::reposition(uint64_t consumed, uint64_t produced) {
    inAt_ = inEnd_ = 0;
    readTo_ = consumed;
    produced_ = produced;
    ended_ = false;
}

EntryDecoder::Step EntryDecoder::decode(std::span<uint8_t> &out) {
    if (ended_) return Step::End;
    // Refills only once the chunk is used up, since a codec may leave input behind. 600 KiB of
    // data is read as 256, 256 and 88 KiB.
    if (inAt_ == inEnd_ && readTo_ < length_) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kInputChunk, length_ - readTo_));
        if (!source_.readAt(offset_ + readTo_, {input_.data(), n})) return Step::Unreadable;
        inAt_ = 0;
        inEnd_ = n;
        readTo_ += n;
    }
    const bool last = readTo_ == length_;
    std::span<const uint8_t> in(input_.data() + inAt_, inEnd_ - inAt_);
    const size_t inBefore = in.size(), outBefore = out.size();
    const Decoder::Status status = codec(in, out, last);
    const size_t taken = inBefore - in.size(), wrote = outBefore - out.size();
    inAt_ += taken;
    produced_ += wrote;
    const bool skipped = skipTo_.has_value();
    if (skipped) {
        // A skip may only go forward, and at most to the end of the data. The rest of the chunk is
        // dropped and reading restarts at the target, even if that was already buffered.
        if (*skipTo_ < consumed() || *skipTo_ > length_) return Step::Corrupt;
        inAt_ = inEnd_ = 0;
        readTo_ = *skipTo_;
        skipTo_.reset();
    }
    switch (status) {
    case Decoder::Status::Error: return Step::Corrupt;
    case Decoder::Status::TooMuchMemory: return Step::TooMuchMemory;
    case Decoder::Status::End:
        if (inAt_ != inEnd_ || readTo_ != length_) return Step::Corrupt;  // bytes after the end of the stream
        ended_ = true;
        // Output made by the finishing call is reported as Ok first; the next call finds ended_
        // set and returns End.
        return wrote > 0 ? Step::Ok : Step::End;
    case Decoder::Status::Ok: break;
    }
    if (taken > 0 || wrote > 0 || skipped) return Step::Ok;
    // No progress: with no input left the stream is cut short; with input left it stalls.
    return in.empty() && !last ? Step::Ok : Step::Corrupt;
}

std::optional<InflateCheckpoint> InflateDecoder::save() const {
    std::optional<Inflater::Snapshot> state = inflater_->save();
    if (!state) return std::nullopt;
    // consumed() leaves out bytes read but not yet taken: with 256 KiB read and 200 KiB taken,
    // resuming reads again from 200 KiB.
    return InflateCheckpoint{consumed(), produced(), std::move(*state)};
}

void InflateDecoder::resume(const InflateCheckpoint *checkpoint) {
    if (checkpoint) {
        inflater_->restore(checkpoint->state);
        reposition(checkpoint->consumed, checkpoint->produced);
    } else {
        inflater_ = std::make_unique<Inflater>();
        reposition(0, 0);
    }
}

Decoder::Status InflateDecoder::codec(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool) {
    switch (inflater_->inflate(in, out)) {
    case Inflater::Status::Ok: return Decoder::Status::Ok;
    case Inflater::Status::End: return Decoder::Status::End;
    case Inflater::Status::Error: break;
    }
    return Decoder::Status::Error;
}

}  // namespace xar
