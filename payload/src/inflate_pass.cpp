// Gzip and zlib: one inflate from the start on a thread of its own, saving the inflater's
// state every kInflateSpan of output; the caller's thread hashes each span's encoded bytes,
// from the very pieces the inflater took them from, and hands its decoded bytes to the sink
// while the next span inflates.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "buffer_pool.h"
#include "codec/digest.h"
#include "codec/mapped_buffer.h"
#include "indexing_pass.h"
#include "stream_digest.h"

namespace payload {

namespace {

constexpr size_t kInputPiece = 1u << 20;
constexpr size_t kSpansInFlight = 3;
// Past kInflateSpan, output is asked for in steps this small, to save the state as soon as
// it can be (not while a match is half copied out).
constexpr size_t kSaveStep = 4096;
// A gzip header's name and comment may be of any length; no writer makes one this long.
constexpr uint64_t kHeaderLimit = 1u << 20;

// A piece of the encoded stream as the producer read it, shared with the spans it holds
// bytes of; back to the pool once none needs it.
struct Piece {
    Piece(BufferPool &pool, uint64_t offset) : pool(pool), bytes(pool.take()), offset(offset) {}
    ~Piece() { pool.give(std::move(bytes)); }
    Piece(const Piece &) = delete;
    Piece &operator=(const Piece &) = delete;
    BufferPool &pool;
    xar::MappedBuffer bytes;
    uint64_t offset;
    size_t size = 0;
};

struct Span {
    xar::MappedBuffer bytes;
    size_t size = 0;
    std::optional<xar::Inflater::Snapshot> start;
    uint64_t startConsumed = 0, endConsumed = 0;
    // The pieces read from the one holding startConsumed on, up to where the producer had
    // read when the span ended (its hashed bytes may reach a little into the next span's).
    std::vector<std::shared_ptr<const Piece>> pieces;
};

class SpanQueue {
public:
    // false once the consumer stopped.
    bool push(Span span) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < kSpansInFlight || stopped_; });
        if (stopped_) return false;
        queue_.push_back(std::move(span));
        changed_.notify_all();
        return true;
    }
    // The producer is done: with why when it failed.
    void finish(std::string why) {
        std::lock_guard lock(mutex_);
        finished_ = true;
        why_ = std::move(why);
        changed_.notify_all();
    }
    // The next span; nullopt at the end (failed() then says whether the producer failed).
    std::optional<Span> pop(const PassInput &input) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                Span span = std::move(queue_.front());
                queue_.pop_front();
                changed_.notify_all();
                return span;
            }
            if (finished_ || input.cancelled()) return std::nullopt;
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    std::string why() {
        std::lock_guard lock(mutex_);
        return why_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Span> queue_;
    bool finished_ = false, stopped_ = false;
    std::string why_;
};

const char *formatName(Wrapping wrapping) { return wrapping == Wrapping::Gzip ? "gzip" : "zlib"; }

// The producer: inflates everything, cutting it into spans; "" at a clean end, else why.
std::string inflateAll(const PassInput &input, Wrapping wrapping, SpanQueue &spans, BufferPool &buffers,
                       BufferPool &pieces, const std::atomic<bool> &stop) {
    const std::string name = formatName(wrapping);
    xar::Inflater inflater(inflaterFormat(wrapping));
    std::shared_ptr<Piece> piece;
    std::span<const uint8_t> in;
    uint64_t readTo = 0;
    Span span{buffers.take(), 0, std::nullopt, 0, 0, {}};
    for (;;) {
        if (stop.load(std::memory_order_relaxed) || input.cancelled()) return "cancelled";
        if (in.empty() && readTo < input.size) {
            piece = std::make_shared<Piece>(pieces, readTo);
            piece->size = static_cast<size_t>(std::min<uint64_t>(kInputPiece, input.size - readTo));
            if (!input.source.readAt(readTo, {piece->bytes.data(), piece->size})) return "the payload cannot be read";
            in = {piece->bytes.data(), piece->size};
            readTo += piece->size;
            span.pieces.push_back(piece);
        }
        const size_t limit = span.size < kInflateSpan ? kInflateSpan : std::min(span.size + kSaveStep, kInflateSpanLimit);
        std::span<uint8_t> out(span.bytes.data() + span.size, limit - span.size);
        const size_t inBefore = in.size();
        const xar::Inflater::Status status = inflater.inflate(in, out);
        const size_t wrote = limit - span.size - out.size();
        span.size += wrote;
        const uint64_t consumed = readTo - in.size();
        if (status == xar::Inflater::Status::Error) {
            switch (inflater.fault()) {
            case xar::Inflater::Fault::Trailing: return "bytes follow the end of the " + name + " stream";
            case xar::Inflater::Fault::Check: return "the " + name + " stream fails its check (its data is damaged)";
            default: return "the " + name + " stream is damaged at encoded byte " + std::to_string(consumed);
            }
        }
        if (status == xar::Inflater::Status::End) {
            if (readTo != input.size) return "bytes follow the end of the " + name + " stream";
            span.endConsumed = consumed;  // the last span, even of no bytes, ends with the stream
            if (!spans.push(std::move(span))) return "cancelled";
            return "";
        }
        if (wrote == 0 && inBefore == in.size() && in.empty() && readTo == input.size)
            return "the " + name + " stream is cut short";
        // The header's fields are skipped in one span, the first: a read holds them all.
        if (inflater.inHeader()) {
            if (consumed >= kHeaderLimit) return "the " + name + " stream's header is longer than 1 MiB";
            continue;
        }
        // A span ends at kInflateSpan of output, or at kInflateEncodedLimit of input (empty
        // blocks that decode to nothing): a read holds all its encoded bytes.
        if (span.size >= kInflateSpan || consumed - span.startConsumed >= kInflateEncodedLimit) {
            std::optional<xar::Inflater::Snapshot> state = inflater.save();
            if (state) {
                span.endConsumed = consumed;
                if (!spans.push(std::move(span))) return "cancelled";
                span = Span{buffers.take(), 0, std::move(state), consumed, 0, {}};
                if (!in.empty()) span.pieces.push_back(piece);
            } else if (span.size == kInflateSpanLimit) {
                return "the " + name + " stream's decoder state cannot be saved";
            }
        }
    }
}

// The digests of the spans whose hashed bytes are not all read yet: each span's reach a
// little past its end, into pieces the next span brings.
class SpanDigests {
public:
    // Span index's bytes are [begin, end).
    void open(size_t index, uint64_t begin, uint64_t end) {
        std::optional<xar::Digest> digest = xar::Digest::byName("sha256");
        if (!digest) throw std::bad_alloc();  // OpenSSL fails only for want of memory
        open_.push_back({index, begin, end, std::move(*digest)});
    }
    // The next pieces, in order (a piece already seen may come again); the digests they
    // complete go into table.
    void feed(const std::vector<std::shared_ptr<const Piece>> &pieces, ChunkTable &table) {
        for (Open &o : open_) {
            for (const std::shared_ptr<const Piece> &piece : pieces) {
                const uint64_t from = std::max(o.at, piece->offset), to = std::min(o.end, piece->offset + piece->size);
                if (from >= to) continue;
                o.digest.update({piece->bytes.data() + (from - piece->offset), static_cast<size_t>(to - from)});
                o.at = to;
            }
        }
        while (!open_.empty() && open_.front().at == open_.front().end) {
            const std::vector<uint8_t> digest = open_.front().digest.finish();
            std::copy(digest.begin(), digest.end(), table.chunks[open_.front().index].digest.begin());
            open_.pop_front();
        }
    }
    bool done() const { return open_.empty(); }

private:
    struct Open {
        size_t index;
        uint64_t at, end;  // the next byte to hash, and the end
        xar::Digest digest;
    };
    std::deque<Open> open_;
};

}  // namespace

std::optional<ChunkTable> indexInflated(const PassInput &input, Wrapping wrapping, std::string &why) {
    std::atomic<bool> stop = false;  // the producer's
    StreamDigest whole(input.options.digestName, input.options.digestHex);
    BufferPool buffers(kInflateSpanLimit), pieces(kInputPiece);
    std::optional<ChunkStore::Writer> keeper;  // what the sink had, into the store
    if (input.store) keeper.emplace(*input.store, &buffers, false);
    SpanQueue spans;
    std::thread producer([&] {
        try {
            spans.finish(inflateAll(input, wrapping, spans, buffers, pieces, stop));
        } catch (const std::bad_alloc &) {
            spans.finish("no memory to inflate the payload");
        }
    });
    ChunkTable table;
    table.wrapping = wrapping;
    table.sourceSize = input.size;
    table.chunkLimit = kInflateSpanLimit;
    std::string failure;
    SpanDigests digests;
    uint64_t lastKept = 0;  // where the last state kept was saved
    uint64_t wholeAt = 0;   // what the whole stream's digest has had, here off the inflater's thread
    // Nothing thrown may leave while the producer runs: it would be left waiting.
    auto deliver = [&](Span &span) -> std::string {
        const uint64_t end = std::min(span.endConsumed + kInflateLookahead, input.size);
        digests.open(table.chunks.size(), span.startConsumed, end);
        const std::span<const uint8_t> decoded(span.bytes.data(), span.size);
        // As keptStarts() says of the table: states no larger in all than the stream.
        if (span.start && span.startConsumed - lastKept >= kStateSpacing)
            lastKept = span.startConsumed;
        else
            span.start.reset();
        table.chunks.push_back({span.startConsumed, end - span.startConsumed, table.decodedSize, span.size, {},
                                std::move(span.start), span.startConsumed});
        digests.feed(span.pieces, table);
        for (const std::shared_ptr<const Piece> &piece : span.pieces) {
            const uint64_t end = piece->offset + piece->size;
            if (end <= wholeAt) continue;  // a piece the last span brought too
            if (piece->offset > wholeAt) break;  // never: the digest is then short, and fails
            whole.feed({piece->bytes.data() + (wholeAt - piece->offset), static_cast<size_t>(end - wholeAt)});
            wholeAt = end;
        }
        span.pieces.clear();
        table.decodedSize += span.size;
        if (!decoded.empty() && !input.sink(decoded)) return "its reader stopped";
        if (keeper && !decoded.empty())
            keeper->keep(table.chunks.size() - 1, table.decodedSize - span.size, span.size, std::move(span.bytes));
        else
            buffers.give(std::move(span.bytes));
        return "";
    };
    while (std::optional<Span> span = spans.pop(input)) {
        try {
            failure = deliver(*span);
        } catch (const std::bad_alloc &) {
            failure = "no memory to index the payload";
        }
        if (!failure.empty()) break;
    }
    if (failure.empty() && input.cancelled()) failure = "cancelled";
    if (!failure.empty()) {
        stop = true;
        spans.stop();
    }
    producer.join();
    if (failure.empty()) failure = spans.why();
    if (failure.empty() && !digests.done()) failure = "the " + std::string(formatName(wrapping)) + " stream ends early";
    if (!whole.matches(failure, input.size, why)) return std::nullopt;
    return table;
}

}  // namespace payload
