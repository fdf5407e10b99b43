// pbzx: the chunk table from the 16-byte chunk headers alone, then every chunk decoded on a
// pool of workers (each an xz stream of its own) and handed to the sink strictly in order,
// with a bounded number decoded ahead of the sink.
#include <algorithm>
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

// The chunk table from the headers: every size checked against the stream's chunk size and end.
std::optional<ChunkTable> readChunkHeaders(const PassInput &input, std::string &why) {
    uint8_t header[kStreamHeader];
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
    ChunkDigest digest;
    std::string why;  // not empty: the chunk failed
    bool done = false;
};

// The workers and the in-order hand-over between them and the caller's thread.
class ParallelDecode {
public:
    // workers: each with a decoder of decoderMemory bytes, within memory with the chunks.
    ParallelDecode(const PassInput &input, ChunkTable &table, unsigned workers, uint64_t decoderMemory,
                   uint64_t memory)
        : input_(input), table_(table), buffers_(table.chunkLimit), results_(table.chunks.size()) {
        const uint64_t decoders = workers * decoderMemory;
        window_ = std::clamp<uint64_t>(memory > decoders ? (memory - decoders) / table.chunkLimit : 0, workers + 1,
                                       2 * uint64_t(workers));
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
            table_.chunks[i].digest = result.digest;
            if (!input_.sink({result.bytes.data(), table_.chunks[i].decodedSize})) return "its reader stopped";
            buffers_.give(std::move(result.bytes));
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

    void work() {
        XzChunkDecoder decoder;
        xar::MappedBuffer piece;  // made by the first chunk that needs it
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    return stop_ || next_ == results_.size() || next_ < delivered_ + window_;
                });
                if (stop_ || next_ == results_.size()) return;
                i = next_++;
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
        try {
            result.bytes = buffers_.take();
            const std::span<uint8_t> out(result.bytes.data(), chunk.decodedSize);
            if (chunk.encodedSize - kPbzxChunkHeader == chunk.decodedSize) {
                xar::MappedBuffer none;
                std::span<const uint8_t> coded;
                if (std::optional<ChunkDigest> digest =
                        readEncoded(input_.source, Wrapping::Pbzx, chunk, out, none, coded))
                    result.digest = *digest;
                else
                    result.why = "it cannot be read";
                return result;
            }
            if (piece.empty()) piece = xar::MappedBuffer(kInputPiece);
            std::optional<xar::Digest> digest = xar::Digest::byName("sha256");
            if (!digest) throw std::bad_alloc();
            uint64_t at = chunk.encodedOffset;
            const uint64_t end = chunk.encodedOffset + chunk.encodedSize;
            auto read = [&](size_t n) -> std::optional<std::span<const uint8_t>> {
                const std::span<uint8_t> bytes(piece.data(), n);
                if (!input_.source.readAt(at, bytes)) return std::nullopt;
                digest->update(bytes);
                at += n;
                return bytes;
            };
            if (!read(kPbzxChunkHeader)) {
                result.why = "it cannot be read";
                return result;
            }
            const bool decoded = decoder.decode(
                [&](std::span<const uint8_t> &next) {
                    std::optional<std::span<const uint8_t>> bytes =
                        read(static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at)));
                    if (bytes) next = *bytes;
                    return bytes.has_value();
                },
                out, stop_, result.why);
            if (!decoded && result.why.empty()) result.why = "it does not decode";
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
    uint64_t window_ = 0;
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

// As many workers as wanted, but no more than fit in memory with a decoder each and one
// chunk more than them in flight.
unsigned workersFor(unsigned wanted, const ChunkTable &table, uint64_t decoderMemory, uint64_t memory) {
    const uint64_t fit = memory > table.chunkLimit ? (memory - table.chunkLimit) / (decoderMemory + table.chunkLimit) : 0;
    return static_cast<unsigned>(std::clamp<uint64_t>(fit, 1, wanted));
}

}  // namespace

std::optional<ChunkTable> indexPbzx(const PassInput &input, std::string &why) {
    std::optional<ChunkTable> table = readChunkHeaders(input, why);
    if (!table) return std::nullopt;
    const std::optional<uint64_t> decoderMemory = largestDecoder(input, *table, why);
    if (!decoderMemory) return std::nullopt;
    StreamDigest whole(input.options.digestName, input.options.digestHex);
    // Larger decoders come out of the same memory: fewer chunks in flight, down to one more
    // than the workers, then fewer workers; a pass beside another gets what that one left.
    StreamBudget &budget = input.options.budget ? *input.options.budget : StreamBudget::process();
    const uint64_t wanted = std::clamp<uint64_t>(
        input.options.threads ? input.options.threads : std::thread::hardware_concurrency(), 1,
        std::max<size_t>(table->chunks.size(), 1));
    const StreamBudget::PassLease lease =
        budget.leasePass(std::min(budget.limits().passBytes, wanted * (*decoderMemory + 2 * table->chunkLimit)),
                         *decoderMemory + 2 * table->chunkLimit);
    const uint64_t memory = lease.bytes();
    const unsigned workers = workersFor(static_cast<unsigned>(wanted), *table, *decoderMemory, memory);
    if (input.options.decoders) *input.options.decoders = {workers, *decoderMemory};
    std::string failure;
    {
        ParallelDecode decode(input, *table, workers, *decoderMemory, memory);
        failure = decode.deliver();
    }
    // A read of its own for now: the decoded bytes are not yet the bytes checked.
    if (failure.empty() && !input.options.digestName.empty()) {
        xar::MappedBuffer piece(4u << 20);
        for (uint64_t at = 0; at < input.size && failure.empty(); at += piece.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), input.size - at));
            if (!input.source.readAt(at, {piece.data(), n})) failure = "it cannot be read";
            else whole.feed({piece.data(), n});
        }
    }
    if (!whole.matches(failure, input.size, why)) return std::nullopt;
    return table;
}

}  // namespace payload
