// pbzx: the chunk table from the 16-byte chunk headers alone, then every chunk decoded on a
// pool of workers (each an xz stream of its own) and handed to the sink strictly in order,
// with a bounded number decoded ahead of the sink. Each chunk's bytes are read once: the
// worker keeps what it read beside what it decoded, and the whole stream's digest is fed
// those bytes in order, so that what is checked is what was decoded.
#include <algorithm>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "buffer_pool.h"
#include "chunk_codecs.h"
#include "codec/decoder.h"
#include "codec/digest.h"
#include "codec/mapped_buffer.h"
#include "indexing_pass.h"
#include "stream_budget.h"
#include "stream_digest.h"

namespace payload {

namespace {

constexpr uint64_t kStreamHeader = 12;  // "pbzx", the chunk size
// What a worker reads and hashes at a time of a chunk's encoded bytes.
constexpr size_t kInputPiece = 256u << 10;

uint64_t bigEndian64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

std::string chunkWords(size_t index) { return "chunk " + std::to_string(index) + " of the pbzx stream"; }

bool isStored(const Chunk &chunk) { return chunk.encodedSize - kPbzxChunkHeader == chunk.decodedSize; }

// What a chunk holds from the worker's start on it until the sink is done with it: a buffer
// of the chunk size (its encoded bytes go through a worker's piece as they decode).
uint64_t chunkMemory(const Chunk &, uint64_t chunkLimit) { return chunkLimit; }

// The chunk table from the headers: every size checked against the stream's chunk size and end.
// header: the stream's first bytes as read, for the whole stream's digest.
std::optional<ChunkTable> readChunkHeaders(const PassInput &input, uint8_t (&header)[kStreamHeader],
                                           std::string &why) {
    if (input.size < kStreamHeader || !input.source.readAt(0, header)) {
        why = "the pbzx stream's header is cut short";
        return std::nullopt;
    }
    if (header[0] != 'p' || header[1] != 'b' || header[2] != 'z' || header[3] != 'x') {
        why = "it is not a pbzx stream of xz chunks";
        return std::nullopt;
    }
    ChunkTable table;
    table.wrapping = Wrapping::Pbzx;
    table.sourceSize = input.size;
    table.chunkLimit = bigEndian64(header + 4);
    if (table.chunkLimit < kPbzxChunkMinimum || table.chunkLimit > kPbzxChunkLimit) {
        why = "the pbzx stream's chunk size (" + std::to_string(table.chunkLimit) + " bytes) is not one of " +
              std::to_string(kPbzxChunkMinimum) + " bytes to " + std::to_string(kPbzxChunkLimit >> 20) + " MiB";
        return std::nullopt;
    }
    for (uint64_t at = kStreamHeader; at < input.size;) {
        const size_t index = table.chunks.size();
        uint8_t chunkHeader[kPbzxChunkHeader];
        if (input.size - at < kPbzxChunkHeader || !input.source.readAt(at, chunkHeader)) {
            why = chunkWords(index) + ": its header is cut short";
            return std::nullopt;
        }
        const uint64_t decoded = bigEndian64(chunkHeader), stored = bigEndian64(chunkHeader + 8);
        if (decoded == 0 || decoded > table.chunkLimit) {
            why = chunkWords(index) + " says it decodes to " + std::to_string(decoded) +
                  " bytes, outside the stream's chunk size of " + std::to_string(table.chunkLimit);
            return std::nullopt;
        }
        if (stored > input.size - at - kPbzxChunkHeader) {
            why = chunkWords(index) + ": its " + std::to_string(stored) + " bytes run past the end of the stream";
            return std::nullopt;
        }
        if (stored == 0 || stored > pbzxStoredLimit(decoded)) {
            why = chunkWords(index) + ": " + std::to_string(stored) + " bytes cannot hold " + std::to_string(decoded);
            return std::nullopt;
        }
        // Every chunk holds the chunk size but the last: one that holds less must be the last.
        if (!table.chunks.empty() && table.chunks.back().decodedSize != table.chunkLimit) {
            why = chunkWords(index - 1) + " holds fewer bytes than the chunk size but is not the last";
            return std::nullopt;
        }
        table.chunks.push_back({at, kPbzxChunkHeader + stored, table.decodedSize, decoded, {}, std::nullopt, 0});
        table.decodedSize += decoded;
        at += kPbzxChunkHeader + stored;
    }
    return table;
}

struct Decoded {
    xar::MappedBuffer bytes;  // of the chunk size: its first decodedSize bytes
    uint8_t header[kPbzxChunkHeader] = {};  // a stored chunk's, as read
    ChunkDigest digest;
    std::string why;  // not empty: the chunk failed
    bool done = false;
};

// The whole stream's checksum, read in order on a thread of its own beside the workers, which
// read each chunk for themselves: it takes each chunk's SHA-256 on the way too, and the pass
// holds only when those are the workers' own. The checksum is then one of the very bytes the
// workers decoded (and the stream header the table was made from), whoever changed the file.
class WholeStreamCheck {
public:
    // Reads nothing when the stream has no checksum to check.
    WholeStreamCheck(const PassInput &input, const ChunkTable &table, std::span<const uint8_t> streamHeader)
        : input_(input), table_(table), streamHeader_(streamHeader),
          whole_(input.options.digestName, input.options.digestHex), sums_(table.chunks.size()) {
        if (!input.options.digestName.empty()) thread_ = std::thread([this] { run(); });
    }
    ~WholeStreamCheck() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    WholeStreamCheck(const WholeStreamCheck &) = delete;
    WholeStreamCheck &operator=(const WholeStreamCheck &) = delete;

    // The pass's end: failure not empty, the pass failed so; else whether the checksum holds,
    // of the bytes every chunk was decoded from.
    bool matches(const std::string &failure, std::string &why) {
        if (!failure.empty()) stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (failure.empty() && !readWhy_.empty()) {
            why = readWhy_;
            return false;
        }
        if (!whole_.matches(failure, input_.size, why)) return false;
        if (!thread_started()) return true;
        for (size_t i = 0; i < sums_.size(); ++i) {
            if (sums_[i] != table_.chunks[i].digest) {
                why = chunkWords(i) + ": it changed while the payload was read";
                return false;
            }
        }
        if (!std::equal(streamHeader_.begin(), streamHeader_.end(), header_)) {
            why = "the pbzx stream's header changed while the payload was read";
            return false;
        }
        return true;
    }

private:
    bool thread_started() const { return !input_.options.digestName.empty(); }

    void run() {
        constexpr size_t kPiece = 4u << 20;
        try {
            xar::MappedBuffer piece(kPiece);
            std::optional<xar::Digest> chunkDigest;
            size_t chunk = 0;
            for (uint64_t at = 0; at < input_.size;) {
                if (stop_.load(std::memory_order_relaxed)) return;
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, input_.size - at));
                if (!input_.source.readAt(at, {piece.data(), n})) {
                    readWhy_ = "the payload cannot be read";
                    return;
                }
                std::span<const uint8_t> bytes(piece.data(), n);
                whole_.feed(bytes);
                // The stream header, then each chunk's range in turn.
                for (uint64_t here = at; !bytes.empty();) {
                    if (here < kStreamHeader) {
                        const size_t take = static_cast<size_t>(std::min<uint64_t>(kStreamHeader - here, bytes.size()));
                        std::copy_n(bytes.data(), take, header_ + here);
                        bytes = bytes.subspan(take);
                        here += take;
                        continue;
                    }
                    const Chunk &c = table_.chunks[chunk];
                    if (!chunkDigest && !(chunkDigest = xar::Digest::byName("sha256"))) throw std::bad_alloc();
                    const size_t take =
                        static_cast<size_t>(std::min<uint64_t>(c.encodedOffset + c.encodedSize - here, bytes.size()));
                    chunkDigest->update(bytes.first(take));
                    bytes = bytes.subspan(take);
                    here += take;
                    if (here == c.encodedOffset + c.encodedSize) {
                        const std::vector<uint8_t> sum = chunkDigest->finish();
                        std::copy(sum.begin(), sum.end(), sums_[chunk].begin());
                        chunkDigest.reset();
                        ++chunk;
                    }
                }
                at += n;
            }
        } catch (const std::bad_alloc &) {
            readWhy_ = "no memory to check the payload's checksum";
        }
    }

    const PassInput &input_;
    const ChunkTable &table_;
    const std::span<const uint8_t> streamHeader_;
    StreamDigest whole_;
    std::vector<ChunkDigest> sums_;
    uint8_t header_[kStreamHeader] = {};
    std::string readWhy_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// The workers and the in-order hand-over between them and the caller's thread.
class ParallelDecode {
public:
    // workers: each with a decoder of decoderMemory bytes, within memory with the chunks
    // they hold (chunkMemory).
    ParallelDecode(const PassInput &input, ChunkTable &table, unsigned workers, uint64_t decoderMemory,
                   uint64_t memory)
        : input_(input), table_(table), buffers_(table.chunkLimit),
          results_(table.chunks.size()), aheadLimit_(2 * uint64_t(workers)) {
        const uint64_t decoders = workers * decoderMemory;
        chunkBytes_ = memory > decoders ? memory - decoders : 0;
        try {
            for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {  // no more threads: those started end before this throws on
            end();
            throw;
        }
    }
    ~ParallelDecode() { end(); }

    // Hands every chunk to the sink in order; "" once all went, else why.
    std::string deliver() {
        for (size_t i = 0; i < results_.size(); ++i) {
            Decoded result;
            {
                std::unique_lock lock(mutex_);
                while (!results_[i].done) {
                    if (input_.cancelled()) return "cancelled";
                    changed_.wait_for(lock, std::chrono::milliseconds(5));
                }
                result = std::move(results_[i]);
                delivered_ = i + 1;
                changed_.notify_all();
            }
            if (!result.why.empty()) return chunkWords(i) + ": " + result.why;
            const Chunk &chunk = table_.chunks[i];
            table_.chunks[i].digest = result.digest;
            if (!input_.sink({result.bytes.data(), chunk.decodedSize})) return "its reader stopped";
            buffers_.give(std::move(result.bytes));
            release(table_.chunkLimit);
        }
        return "";
    }

private:
    void end() {
        stop_ = true;
        {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

    void release(uint64_t bytes) {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        changed_.notify_all();
    }

    // The next chunk fits when nothing is held (so that the pass goes on whatever its chunks
    // hold), else within the chunks' memory and no further ahead of the sink than the limit.
    bool nextFits() const {
        const uint64_t need = chunkMemory(table_.chunks[next_], table_.chunkLimit);
        return held_ == 0 || (held_ + need <= chunkBytes_ && next_ < delivered_ + aheadLimit_);
    }

    void work() {
        XzChunkDecoder decoder;
        xar::MappedBuffer piece;  // made by the first chunk that needs it
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || next_ == results_.size() || nextFits(); });
                if (stop_ || next_ == results_.size()) return;
                i = next_++;
                held_ += chunkMemory(table_.chunks[i], table_.chunkLimit);
            }
            Decoded result = decode(i, decoder, piece);
            std::lock_guard lock(mutex_);
            result.done = true;
            results_[i] = std::move(result);
            changed_.notify_all();
        }
    }

    // A stored chunk is read straight into its buffer; a compressed one is fed to the decoder
    // in pieces as it is read and hashed, so that no worker holds a chunk's encoded bytes.
    Decoded decode(size_t index, XzChunkDecoder &decoder, xar::MappedBuffer &piece) {
        const Chunk &chunk = table_.chunks[index];
        Decoded result;
        // The header read here is the one the table was made from, or the stream changed
        // under the pass: its digest would be of other bytes than those the table says.
        auto sameHeader = [&](const uint8_t *header) {
            if (bigEndian64(header) == chunk.decodedSize &&
                bigEndian64(header + 8) == chunk.encodedSize - kPbzxChunkHeader)
                return true;
            result.why = "its header changed while the payload was read";
            return false;
        };
        try {
            result.bytes = buffers_.take();
            const std::span<uint8_t> out(result.bytes.data(), chunk.decodedSize);
            if (isStored(chunk)) {
                if (!input_.source.readAt(chunk.encodedOffset, result.header) ||
                    !input_.source.readAt(chunk.encodedOffset + kPbzxChunkHeader, out))
                    result.why = "it cannot be read";
                else if (sameHeader(result.header)) {
                    result.digest = sha256(result.header, out);
                    if (input_.store) input_.store->putPassed(index, chunk.decodedOffset, out);
                }
                return result;
            }
            if (piece.empty()) piece = xar::MappedBuffer(kInputPiece);
            std::optional<xar::Digest> digest = xar::Digest::byName("sha256");
            if (!digest) throw std::bad_alloc();
            uint64_t at = 0;
            auto read = [&](size_t n) -> std::optional<std::span<const uint8_t>> {
                const std::span<uint8_t> bytes(piece.data(), n);
                if (!input_.source.readAt(chunk.encodedOffset + at, bytes)) return std::nullopt;
                digest->update(bytes);
                at += n;
                return bytes;
            };
            if (!read(kPbzxChunkHeader)) {
                result.why = "it cannot be read";
                return result;
            }
            if (!sameHeader(piece.data())) return result;
            const bool decoded = decoder.decode(
                [&](std::span<const uint8_t> &next) {
                    std::optional<std::span<const uint8_t>> bytes =
                        read(static_cast<size_t>(std::min<uint64_t>(kInputPiece, chunk.encodedSize - at)));
                    if (bytes) next = *bytes;
                    return bytes.has_value();
                },
                out, stop_, result.why);
            if (!decoded && result.why.empty()) result.why = "it does not decode";
            // Into the store by the worker itself: a few threads beside fifteen workers kept
            // only half of what they decoded, and waiting for them held the pass back.
            if (decoded && input_.store) input_.store->putPassed(index, chunk.decodedOffset, out);
            const std::vector<uint8_t> sum = digest->finish();
            std::copy(sum.begin(), sum.end(), result.digest.begin());
        } catch (const std::bad_alloc &) {
            result.why = "no memory to decode it";
        }
        return result;
    }

    const PassInput &input_;
    ChunkTable &table_;
    BufferPool buffers_;
    std::atomic<bool> stop_ = false;  // the workers' end, soon even in the middle of a chunk
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Decoded> results_;
    size_t next_ = 0, delivered_ = 0;
    const uint64_t aheadLimit_;  // chunks taken past the sink's
    uint64_t chunkBytes_ = 0;    // what the chunks in flight may hold together
    uint64_t held_ = 0;          // ... and hold now
    std::vector<std::thread> threads_;
};

// The memory the largest decoder of the stream's chunks keeps (0: every chunk stored);
// nullopt with why when one would need more than a decoder may have.
std::optional<uint64_t> largestDecoder(const PassInput &input, const ChunkTable &table, std::string &why) {
    uint64_t largest = 0;
    for (size_t i = 0; i < table.chunks.size(); ++i) {
        const Chunk &chunk = table.chunks[i];
        const uint64_t stored = chunk.encodedSize - kPbzxChunkHeader;
        if (stored == chunk.decodedSize) continue;
        // Headers that do not read are left to the decode, which says what is wrong.
        const std::optional<XzDecoderNeeds> needs =
            xzDecoderNeeds(input.source, chunk.encodedOffset + kPbzxChunkHeader, stored);
        if (!needs) continue;
        if (needs->memory > xar::Decoder::kMemoryLimit) {
            why = chunkWords(i) + ": it would need " + std::to_string(needs->memory >> 20) +
                  " MiB to decode, more than " + std::to_string(xar::Decoder::kMemoryLimit >> 20) + " MiB";
            return std::nullopt;
        }
        largest = std::max(largest, needs->kept(table.chunkLimit));
    }
    return largest;
}

// What a chunk in flight holds, on the average of the stream's chunks.
uint64_t averageChunkMemory(const ChunkTable &table) {
    if (table.chunks.empty()) return table.chunkLimit;
    uint64_t total = 0;
    for (const Chunk &chunk : table.chunks) total += chunkMemory(chunk, table.chunkLimit);
    return (total + table.chunks.size() - 1) / table.chunks.size();
}

// As many workers as wanted, but no more than fit in memory with a decoder each and one
// chunk more than them in flight.
unsigned workersFor(unsigned wanted, uint64_t chunkMemory, uint64_t decoderMemory, uint64_t memory) {
    const uint64_t fit = memory > chunkMemory ? (memory - chunkMemory) / (decoderMemory + chunkMemory) : 0;
    return static_cast<unsigned>(std::clamp<uint64_t>(fit, 1, wanted));
}

}  // namespace

std::optional<ChunkTable> indexPbzx(const PassInput &input, std::string &why) {
    uint8_t streamHeader[kStreamHeader];
    std::optional<ChunkTable> table = readChunkHeaders(input, streamHeader, why);
    if (!table) return std::nullopt;
    const std::optional<uint64_t> decoderMemory = largestDecoder(input, *table, why);
    if (!decoderMemory) return std::nullopt;
    WholeStreamCheck whole(input, *table, streamHeader);
    // Larger decoders come out of the same memory: fewer chunks in flight, down to one more
    // than the workers, then fewer workers; a pass beside another gets what that one left.
    StreamBudget &budget = input.options.budget ? *input.options.budget : StreamBudget::process();
    const uint64_t wanted = std::clamp<uint64_t>(
        input.options.threads ? input.options.threads : std::thread::hardware_concurrency(), 1,
        std::max<size_t>(table->chunks.size(), 1));
    const uint64_t perChunk = averageChunkMemory(*table);
    const StreamBudget::PassLease lease =
        budget.leasePass(std::min(budget.limits().passBytes, wanted * (*decoderMemory + 2 * perChunk)),
                         *decoderMemory + 2 * perChunk);
    const uint64_t memory = lease.bytes();
    const unsigned workers = workersFor(static_cast<unsigned>(wanted), perChunk, *decoderMemory, memory);
    if (input.options.decoders) *input.options.decoders = {workers, *decoderMemory};
    std::string failure;
    {
        ParallelDecode decode(input, *table, workers, *decoderMemory, memory);
        failure = decode.deliver();
    }
    if (!whole.matches(failure, why)) return std::nullopt;
    return table;
}

}  // namespace payload
