// Gzip and zlib: one inflate from the start on a thread of its own, saving the inflater's
// state every kInflateSpan of output; the caller's thread hashes each span's encoded bytes
// and hands its decoded bytes to the sink while the next span inflates.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "buffer_pool.h"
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

struct Span {
    xar::MappedBuffer bytes;
    size_t size = 0;
    std::optional<xar::Inflater::Snapshot> start;
    uint64_t startConsumed = 0, endConsumed = 0;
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
                       StreamDigest &whole, const std::atomic<bool> &stop) {
    const std::string name = formatName(wrapping);
    xar::Inflater inflater(inflaterFormat(wrapping));
    xar::MappedBuffer piece(kInputPiece);
    std::span<const uint8_t> in;
    uint64_t readTo = 0;
    Span span{buffers.take(), 0, std::nullopt, 0, 0};
    for (;;) {
        if (stop.load(std::memory_order_relaxed) || input.cancelled()) return "cancelled";
        if (in.empty() && readTo < input.size) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kInputPiece, input.size - readTo));
            if (!input.source.readAt(readTo, {piece.data(), n})) return "the payload cannot be read";
            in = {piece.data(), n};
            whole.feed(in);
            readTo += n;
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
                span = Span{buffers.take(), 0, std::move(state), consumed, 0};
            } else if (span.size == kInflateSpanLimit) {
                return "the " + name + " stream's decoder state cannot be saved";
            }
        }
    }
}

}  // namespace

std::optional<ChunkTable> indexInflated(const PassInput &input, Wrapping wrapping, std::string &why) {
    std::atomic<bool> stop = false;  // the producer's
    StreamDigest whole(input.options.digestName, input.options.digestHex);
    SpanQueue spans;
    BufferPool buffers(kInflateSpanLimit);
    std::thread producer([&] {
        try {
            spans.finish(inflateAll(input, wrapping, spans, buffers, whole, stop));
        } catch (const std::bad_alloc &) {
            spans.finish("no memory to inflate the payload");
        }
    });
    ChunkTable table;
    table.wrapping = wrapping;
    table.sourceSize = input.size;
    table.chunkLimit = kInflateSpanLimit;
    std::string failure;
    std::vector<uint8_t> encoded;
    uint64_t lastKept = 0;  // where the last state kept was saved
    // Nothing thrown may leave while the producer runs: it would be left waiting.
    auto deliver = [&](Span &span) -> std::string {
        const uint64_t end = std::min(span.endConsumed + kInflateLookahead, input.size);
        encoded.resize(static_cast<size_t>(end - span.startConsumed));
        if (!input.source.readAt(span.startConsumed, encoded)) return "the payload cannot be read";
        const std::span<const uint8_t> decoded(span.bytes.data(), span.size);
        // As keptStarts() says of the table: states no larger in all than the stream.
        if (span.start && span.startConsumed - lastKept >= kStateSpacing)
            lastKept = span.startConsumed;
        else
            span.start.reset();
        table.chunks.push_back({span.startConsumed, encoded.size(), table.decodedSize, span.size, sha256(encoded),
                                std::move(span.start), span.startConsumed});
        table.decodedSize += span.size;
        if (!decoded.empty() && !input.sink(decoded)) return "its reader stopped";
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
    if (!whole.matches(failure, input.size, why)) return std::nullopt;
    return table;
}

}  // namespace payload
