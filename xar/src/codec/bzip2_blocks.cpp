/*
 * Turns encoded bzip2 bytes into decoded ones, holding input in pending_ until a whole block is at
 * hand. codec() takes the input and copies ready_ out; when ready_ is empty, step() reads stream
 * headers and ends, and nextBlock() finds where the block at bit_ stops and has it decoded, by a
 * helper or by codec_. accept() then moves bit_, the combined CRC and the restart point on. The
 * decoder's positions count bits from the start of the data, while the scan and the block codec
 * count from the start of the span they get.
 */
#include "codec/bzip2_blocks.h"

#include <bzlib.h>

#include "codec/bzip2_ahead.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace xar {

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;
constexpr uint64_t kMagicMask = (uint64_t{1} << 48) - 1;
// Candidates that may end a block too early before it is taken as corrupt: by chance the
// magic turns up about once in 2^48 bits, so more than a few in one block are planted.
constexpr unsigned kMaxJoins = 32;
constexpr size_t kFirstOutput = 1024 * 1024;
// Decoding ahead: from the third block in a row on, with up to this many helpers, blocks
// queued whose decoded bytes come to about kAheadBytes, and encoded bytes read ahead up to
// kAheadInput.
constexpr unsigned kAheadAfter = 2;
constexpr unsigned kMaxHelpers = 6;
constexpr uint64_t kAheadBytes = 64 * 1024 * 1024;
constexpr size_t kAheadInput = 4 * 1024 * 1024;

// count (at most 56) bits at bit of bytes, the first one highest; zeros past the end.
uint64_t bitsOf(std::span<const uint8_t> bytes, uint64_t bit, unsigned count) {
    // The left shift drops up to 7 bits that come before the wanted ones, so at least 57 of the 64
    // loaded remain, enough for 56. Bit 13 with count 4 loads from byte 1, shifts left by 5 and
    // right by 60, leaving bits 13 to 16. count must not be 0, as a shift by 64 is undefined.
    const size_t at = static_cast<size_t>(bit / 8);
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i) word = word << 8 | (at + i < bytes.size() ? bytes[at + i] : 0);
    return (word << (bit % 8)) >> (64 - count);
}

// Writes bits after bytes already whole in out.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t> &out) : out_(out) {}
    void put(uint64_t value, unsigned count) {  // count at most 32
        // Fewer than 8 bits wait between calls, so 32 more make at most 39. Bits already written
        // stay above count_ and are cut off by the cast. With 3 waiting, 32 more send out four
        // bytes and leave 3.
        held_ = held_ << count | (value & ((uint64_t{1} << count) - 1));
        count_ += count;
        while (count_ >= 8) {
            count_ -= 8;
            out_.push_back(static_cast<uint8_t>(held_ >> count_));
        }
    }
    void pad() {
        if (count_ > 0) put(0, 8 - count_);
    }

private:
    std::vector<uint8_t> &out_;
    uint64_t held_ = 0;
    unsigned count_ = 0;
};

unsigned clampUInt(size_t n) { return static_cast<unsigned>(std::min<size_t>(n, UINT_MAX)); }

}  // namespace

namespace {

// The values the third byte of a magic that starts in a byte may have, one for each bit it
// may start at: a byte of any other value starts none, which most bytes show at one look.
struct ThirdBytes {
    bool may[256] = {};
    constexpr ThirdBytes() {
        // A magic that starts at bit shift of a byte has its bits 16 - shift to 23 - shift in the
        // byte two further on, hence the right shift by 24 + shift. For the block's magic that
        // byte is 0x59 at shift 0 and 0x15 at shift 4.
        for (const uint64_t magic : {kBlockMagic, kEndMagic})
            for (unsigned shift = 0; shift < 8; ++shift) may[(magic >> (24 + shift)) & 0xff] = true;
    }
};
constexpr ThirdBytes kThirdBytes;

}  // namespace

// Tests the eight bit positions of a byte from one loaded word. A magic has to lie wholly before
// end, so one cut off there is not reported.
std::optional<uint64_t> findBzip2Magic(std::span<const uint8_t> bytes, uint64_t from, uint64_t end) {
    end = std::min<uint64_t>(end, uint64_t{bytes.size()} * 8);
    for (uint64_t i = from / 8; i * 8 + 48 <= end; ++i) {
        if (i + 8 <= bytes.size() && !kThirdBytes.may[bytes[i + 2]]) continue;
        uint64_t word;
        if (i + 8 <= bytes.size()) {
            std::memcpy(&word, bytes.data() + i, 8);
            word = __builtin_bswap64(word);
        } else {
            word = bitsOf(bytes, i * 8, 56) << 8;
        }
        for (unsigned shift = 0; shift < 8; ++shift) {
            const uint64_t at = i * 8 + shift;
            if (at + 48 > end) return std::nullopt;
            // These are the word's top 48 bits at shift 0, and 7 bits further down at shift 7.
            // With from at 83 the loop begins at bit 80, and the test of at leaves out 80 to 82.
            const uint64_t bits = (word >> (16 - shift)) & kMagicMask;
            if ((bits == kBlockMagic || bits == kEndMagic) && at >= from) return at;
        }
    }
    return std::nullopt;
}

// Serves libbz2's allocations. decode() opens and closes a stream per block, so memory given back
// is kept here and handed out again to a request of exactly the same size.
class Bzip2Memory {
public:
    static void *allocate(void *opaque, int items, int size) {
        return static_cast<Bzip2Memory *>(opaque)->take(static_cast<size_t>(items) * static_cast<size_t>(size));
    }
    static void release(void *opaque, void *address) { static_cast<Bzip2Memory *>(opaque)->give(address); }
    uint64_t bytes() const {
        uint64_t sum = 0;
        for (const Chunk &chunk : chunks_) sum += chunk.size;
        return sum;
    }

private:
    struct Chunk {
        MappedBuffer memory;
        size_t size;
        bool used;
    };

    void *take(size_t size) {
        for (Chunk &chunk : chunks_)
            if (!chunk.used && chunk.size == size) {
                chunk.used = true;
                return chunk.memory.data();
            }
        // libbz2 is C code and expects a null pointer on failure, so the exception must stop here.
        try {
            chunks_.push_back({MappedBuffer(size), size, true});
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        return chunks_.back().memory.data();
    }
    void give(void *address) {
        for (Chunk &chunk : chunks_)
            if (chunk.memory.data() == address) chunk.used = false;
    }

    // libbz2 holds addresses from here while the vector may grow, so a MappedBuffer has to keep
    // its address when moved.
    std::vector<Chunk> chunks_;
};

Bzip2BlockCodec::Bzip2BlockCodec() : memory_(std::make_unique<Bzip2Memory>()) {}
Bzip2BlockCodec::~Bzip2BlockCodec() = default;

uint64_t Bzip2BlockCodec::memoryUse() const { return memory_->bytes() + stream_.capacity() + out_.size(); }

// Builds a stream in stream_ and runs libbz2 over it. The bytes answered lie in out_, so they hold
// only until the next decode() on this codec. Running out of memory gives nothing, just as bad
// data does.
std::optional<std::span<const uint8_t>> Bzip2BlockCodec::decode(std::span<const uint8_t> bytes, uint64_t from,
                                                                uint64_t to, uint8_t level,
                                                                std::optional<uint64_t> smaller) {
    if (to <= from + 80 || to > uint64_t{bytes.size()} * 8 || (to - from) / 8 > maxEncodedBytes(level))
        return std::nullopt;
    const uint64_t bits = to - from;
    try {
        // The 16 spare bytes cover 4 of header and at most 11 at the end: up to 7 left-over bits
        // and 80 of trailer.
        stream_.reserve(static_cast<size_t>(bits / 8 + 16));
        stream_.assign({'B', 'Z', 'h', static_cast<uint8_t>('0' + level)});
        // The block's bits, byte by byte, then those left over, the end of stream's magic and
        // a combined CRC that is the block's own.
        const size_t first = static_cast<size_t>(from / 8), whole = static_cast<size_t>(bits / 8);
        const unsigned shift = from % 8;
        if (shift == 0) {
            stream_.insert(stream_.end(), bytes.begin() + first, bytes.begin() + first + whole);
        } else {
            // With shift 3, the low 5 bits of a byte join the top 3 of the next. bytes[i + 1] is
            // in range, as a block that starts inside a byte also ends at least that far into a
            // later one.
            for (size_t i = first; i < first + whole; ++i)
                stream_.push_back(static_cast<uint8_t>(bytes[i] << shift | bytes[i + 1] >> (8 - shift)));
        }
        BitWriter tail(stream_);
        const unsigned left = bits % 8;
        if (left > 0) tail.put(bitsOf(bytes, from + whole * 8, left), left);
        tail.put(kEndMagic >> 24, 24);
        tail.put(kEndMagic, 24);
        // The combined CRC starts at 0, and rotating 0 and XORing the block's CRC gives that CRC,
        // found right after the 48-bit magic.
        tail.put(bitsOf(bytes, from + 48, 32), 32);
        tail.pad();
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }

    bz_stream stream{};
    stream.bzalloc = &Bzip2Memory::allocate;
    stream.bzfree = &Bzip2Memory::release;
    stream.opaque = memory_.get();
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::nullopt;
    // Closes the stream on every return below, which gives its chunks back to memory_. Declared
    // after the init, so a stream that failed to open is not closed.
    struct End {
        bz_stream &stream;
        ~End() { BZ2_bzDecompressEnd(&stream); }
    } end{stream};
    stream.next_in = reinterpret_cast<char *>(stream_.data());
    stream.avail_in = clampUInt(stream_.size());
    const uint64_t limit = std::min(maxDecoded(level), smaller.value_or(UINT64_MAX));
    size_t made = 0;
    while (true) {
        // out_ is kept between blocks and grows when the output fills it: 1 MiB first, then
        // double, up to limit. What was made so far moves along.
        if (made == out_.size()) {
            if (made >= limit) return std::nullopt;  // more than a block can hold
            try {
                MappedBuffer larger(static_cast<size_t>(std::min<uint64_t>(limit, std::max(kFirstOutput, made * 2))));
                if (made > 0) std::memcpy(larger.data(), out_.data(), made);
                out_ = std::move(larger);
            } catch (const std::bad_alloc &) {
                return std::nullopt;
            }
        }
        stream.next_out = reinterpret_cast<char *>(out_.data() + made);
        stream.avail_out = clampUInt(out_.size() - made);
        const int rc = BZ2_bzDecompress(&stream);
        made = static_cast<size_t>(reinterpret_cast<uint8_t *>(stream.next_out) - out_.data());
        if (rc == BZ_STREAM_END) return std::span<const uint8_t>(out_.data(), made);
        if (rc != BZ_OK) return std::nullopt;
        // Without this the loop would not end, as libbz2 keeps answering BZ_OK while it waits for
        // input.
        if (stream.avail_in == 0 && stream.avail_out > 0) return std::nullopt;  // cut short
    }
}

Bzip2BlockDecoder::Bzip2BlockDecoder(const ByteSource &source, uint64_t offset, uint64_t length,
                                     DecodeHelpers *helpers)
    : EntryDecoder(source, offset, length), helpers_(helpers) {}

Bzip2BlockDecoder::~Bzip2BlockDecoder() = default;

// Also leaves State::Failed, so decoding may go on after an error. ready_ is let go before the
// queue is cleared, since it may point into a block from there.
void Bzip2BlockDecoder::startAt(const Bzip2Point *point) {
    pending_.clear();
    ready_ = {};
    lastBlock_.reset();
    scanFrom_ = 0;
    joins_ = 0;
    inARow_ = 0;
    aheadFrom_.reset();
    if (ahead_) ahead_->clear();
    // A point replaces the stream header: it brings the level and the combined CRC so far, which
    // the check at the stream's end needs. For bit 1003 input resumes at byte 125, with 3 bits to
    // pass over.
    if (point) {
        state_ = State::Boundary;
        bit_ = point->bit;
        level_ = point->level;
        combined_ = point->combinedBefore;
        anyStream_ = true;
        pendingAt_ = bit_ / 8;
        reposition(pendingAt_, point->decodedAt);
    } else {
        state_ = State::StreamHeader;
        bit_ = pendingAt_ = 0;
        level_ = 0;
        combined_ = 0;
        anyStream_ = false;
        reposition(0, 0);
    }
}

uint64_t Bzip2BlockDecoder::memoryUse() const {
    return codec_.memoryUse() + pending_.capacity() + (ahead_ ? ahead_->memoryUse() : 0);
}

uint64_t Bzip2BlockDecoder::bitsAt(uint64_t bit, unsigned count) const {
    return bitsOf(pending_, bit - pendingAt_ * 8, count);
}

// The byte that holds bit stays, as a block may start inside it. With pendingAt_ 100 and bit 1003,
// 25 bytes go and pendingAt_ becomes 125.
void Bzip2BlockDecoder::dropBefore(uint64_t bit) {
    const uint64_t drop = std::min<uint64_t>(bit / 8 - pendingAt_, pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(drop));
    pendingAt_ += drop;
}

// Input is taken for reading ahead first, then blocks are queued, then one is decoded if ready_ is
// empty, and last ready_ is copied out as far as out has room. An error stays in state_ until
// startAt().
Decoder::Status Bzip2BlockDecoder::codec(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool last) {
    if (state_ == State::Failed) return Decoder::Status::Error;
    const auto absorb = [&] {
        try {
            pending_.insert(pending_.end(), in.begin(), in.end());
        } catch (const std::bad_alloc &) {
            return false;
        }
        in = in.subspan(in.size());
        return true;
    };
    // Decoding ahead wants the bytes of the blocks after this one too.
    const bool readAhead = ahead_ && !in.empty() && pending_.size() < kAheadInput;
    if (readAhead && !absorb()) {
        state_ = State::Failed;
        return Decoder::Status::Error;
    }
    if (ahead_ && queueAhead() && readAhead && !last) {
        return Decoder::Status::Ok;  // back at once with more input, until the helpers have their fill
    }
    if (ready_.empty()) {
        // From the bytes at hand first: input is taken only when they do not hold the block.
        Decoder::Status status = step(last && in.empty());
        if (status == Decoder::Status::Ok && ready_.empty() && !in.empty()) {
            if (!absorb()) status = Decoder::Status::Error;
            else status = step(last);
        }
        if (status == Decoder::Status::Error) state_ = State::Failed;
        if (status != Decoder::Status::Ok) return status;
    }
    const size_t n = std::min(ready_.size(), out.size());
    if (n > 0) std::memcpy(out.data(), ready_.data(), n);  // ready_ may be empty, its data null
    ready_ = ready_.subspan(n);
    out = out.subspan(n);
    return Decoder::Status::Ok;
}

Decoder::Status Bzip2BlockDecoder::step(bool last) {
    while (true) {
        if (state_ == State::StreamHeader) {
            // The data may end only between streams and after at least one, so empty data is an
            // error.
            if (bit_ == haveBits() && last) return anyStream_ ? Decoder::Status::End : Decoder::Status::Error;
            if (haveBits() < bit_ + 32) return last ? Decoder::Status::Error : Decoder::Status::Ok;
            const uint64_t header = bitsAt(bit_, 32);
            const uint64_t digit = header & 0xff;
            if (header >> 8 != 0x425A68 || digit < '1' || digit > '9') return Decoder::Status::Error;  // "BZh1" to "BZh9"
            level_ = static_cast<uint8_t>(digit - '0');
            combined_ = 0;
            anyStream_ = true;
            bit_ += 32;
            state_ = State::Boundary;
            scanFrom_ = 0;
            joins_ = 0;
            continue;
        }
        if (haveBits() < bit_ + 80) return last ? Decoder::Status::Error : Decoder::Status::Ok;
        const uint64_t magic = bitsAt(bit_, 48);
        if (magic == kBlockMagic) return nextBlock(last);
        if (magic != kEndMagic || bitsAt(bit_ + 48, 32) != combined_) return Decoder::Status::Error;
        // The stream's end, padded to a byte: another stream may follow.
        bit_ = (bit_ + 80 + 7) / 8 * 8;
        // An end of stream at bit 1003 runs to bit 1083, so the next header is expected at bit
        // 1088, byte 136.
        dropBefore(bit_);
        state_ = State::StreamHeader;
    }
}

// The block at bit_ ends at the first candidate after it that lets it decode.
Decoder::Status Bzip2BlockDecoder::nextBlock(bool last) {
    if (ahead_) {
        if (const auto taken = ahead_->take(bit_, codec_); taken && taken->bytes) {
            accept(taken->to, *taken->bytes);
            return Decoder::Status::Ok;
        }
        // Not queued, or it failed (a false boundary, perhaps): decoded here, and queued
        // again after it.
        ahead_->clear();
        aheadFrom_.reset();
    }
    const uint64_t base = pendingAt_ * 8;
    const uint64_t limit = Bzip2BlockCodec::maxEncodedBytes(level_) * 8;
    while (true) {
        // Skips the block's own magic and CRC. scanFrom_ is further on after a false candidate or
        // a wait for input; it and joins_ are members because one search may span several calls.
        const uint64_t from = std::max(scanFrom_, bit_ + 80);
        const std::optional<uint64_t> found = findBzip2Magic(pending_, from - base, haveBits() - base);
        if (!found) {
            if (last || haveBits() - bit_ > limit + 48) return Decoder::Status::Error;  // cut short, or too long
            // With 8000 bits at hand this is 7953: a magic starting at 7952 would have fitted and
            // been found.
            scanFrom_ = std::max(from, haveBits() - 47);  // every earlier start was looked at
            return Decoder::Status::Ok;
        }
        const uint64_t end = base + *found;
        if (end - bit_ > limit) return Decoder::Status::Error;
        if (const auto block = codec_.decode(pending_, bit_ - base, end - base, level_)) {
            accept(end, *block);
            return Decoder::Status::Ok;
        }
        if (++joins_ > kMaxJoins) return Decoder::Status::Error;
        scanFrom_ = end + 1;
    }
}

// The restart point is recorded before combined_ and bit_ change, as it describes the state ahead
// of this block, and the CRC is read before dropBefore() discards its bytes. ready_ does not point
// into pending_, so the drop leaves it intact.
void Bzip2BlockDecoder::accept(uint64_t end, std::span<const uint8_t> bytes) {
    lastBlock_ = Bzip2Point{bit_, produced(), combined_, level_};
    const auto crc = static_cast<uint32_t>(bitsAt(bit_ + 48, 32));
    // Rotated left by one bit, then XORed with the block's CRC: 0x80000001 becomes 0x00000003
    // before the XOR.
    combined_ = (combined_ << 1 | combined_ >> 31) ^ crc;
    bit_ = end;
    scanFrom_ = 0;
    joins_ = 0;
    ready_ = bytes;
    dropBefore(bit_);
    largestBlock_ = std::max<uint64_t>(largestBlock_, bytes.size());
    // The first block counts 1 and returns here; the second reaches 2, and queueing starts with
    // the block after it.
    if (!helpers_ || ++inARow_ < kAheadAfter) return;
    if (!ahead_) {
        try {
            ahead_ = std::make_unique<Bzip2Ahead>(*helpers_, kMaxHelpers);
        } catch (const std::bad_alloc &) {
            return;
        }
    }
    if (!aheadFrom_) {
        aheadFrom_ = bit_;
        aheadScan_ = 0;
        aheadLevel_ = level_;
    }
}

bool Bzip2BlockDecoder::queueAhead() {
    // A largest block of up to 1 MiB gives 64, cut to 7; one of 20 MiB gives 3. At least one block
    // is wanted, however large they are.
    const uint64_t wanted = std::clamp<uint64_t>(kAheadBytes / std::max<uint64_t>(largestBlock_, 1024 * 1024), 1,
                                                 kMaxHelpers + 1);
    while (aheadFrom_ && ahead_->queued() < wanted) {
        const uint64_t from = *aheadFrom_, base = pendingAt_ * 8;
        if (haveBits() < from + 80) return true;
        const uint64_t magic = bitsAt(from, 48);
        if (magic == kEndMagic) {
            // Another stream may follow: its first block, at its level.
            const uint64_t next = (from + 80 + 7) / 8 * 8;
            if (haveBits() < next + 32 + 48) return true;
            const uint64_t header = bitsAt(next, 32), digit = header & 0xff;
            // Anything but a block in a valid stream just stops the queueing; step() judges these
            // bits when it gets there.
            if (header >> 8 != 0x425A68 || digit < '1' || digit > '9' || bitsAt(next + 32, 48) != kBlockMagic) {
                aheadFrom_.reset();
                return false;
            }
            aheadFrom_ = next + 32;
            aheadScan_ = 0;
            aheadLevel_ = static_cast<uint8_t>(digit - '0');
            continue;
        }
        if (magic != kBlockMagic) {
            aheadFrom_.reset();
            return false;
        }
        const uint64_t scan = std::max(aheadScan_, from + 80);
        const std::optional<uint64_t> found = findBzip2Magic(pending_, scan - base, haveBits() - base);
        if (!found) {
            aheadScan_ = std::max(scan, haveBits() - 47);
            if (haveBits() - from > Bzip2BlockCodec::maxEncodedBytes(aheadLevel_) * 8) aheadFrom_.reset();
            return aheadFrom_.has_value();
        }
        const uint64_t end = base + *found;
        const std::span<const uint8_t> bytes(pending_.data() + (from / 8 - pendingAt_), pending_.size() - (from / 8 - pendingAt_));
        if (!ahead_->push(from, end, aheadLevel_, bytes)) {
            aheadFrom_.reset();
            return false;
        }
        // This end may be a chance match. The block queued then fails, and nextBlock() clears the
        // queue and decodes from its start.
        aheadFrom_ = end;
        aheadScan_ = 0;
    }
    return false;
}

}  // namespace xar
