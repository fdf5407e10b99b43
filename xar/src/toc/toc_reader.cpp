#include "toc/toc_reader.h"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <isa-l/igzip_lib.h>

#include "toc/file_io.h"
#include "toc/hand_over.h"
#include "toc/toc_builder.h"
#include "toc/toc_scanner.h"

namespace xar {

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kSpareBatchBytes = 1024 * 1024;

// Inflated TOC bytes on their way to the scanner.
struct Chunk {
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kChunk);
    size_t size = 0;
};

// Each stage leaves why empty when it only stopped because a later stage gave up.
bool inflateStage(const TocSource &source, std::optional<Digest> &digest,
                  HandOver<Chunk> &out, std::string &why) {
    // ISA-L keeps the window that matches reach back into in its own state, so every
    // chunk can be a fresh buffer.
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;  // checks the zlib header and the Adler-32 at the end

    std::vector<uint8_t> in(kChunk);
    uint64_t read = 0, inflated = 0;
    bool streamEnded = false;
    while (read < source.length) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, source.length - read));
        if (!readFully(source.fd, source.offset + read, {in.data(), n})) {
            why = "cannot read the TOC";
            return false;
        }
        read += n;
        if (digest) digest->update({in.data(), n});
        if (streamEnded) {
            why = "bytes after the end of the compressed TOC";
            return false;
        }
        state->next_in = in.data();
        state->avail_in = static_cast<uint32_t>(n);
        // A chunk filled to the end may leave output pending, whether input is left or not.
        bool filled = false;
        while ((state->avail_in > 0 || filled) && !streamEnded) {
            Chunk chunk;
            state->next_out = reinterpret_cast<uint8_t *>(chunk.bytes.get());
            state->avail_out = static_cast<uint32_t>(kChunk);
            if (isal_inflate(state.get()) != ISAL_DECOMP_OK) {
                why = "the TOC does not inflate";
                return false;
            }
            chunk.size = kChunk - state->avail_out;
            inflated += chunk.size;
            if (inflated > source.inflatedLength) {
                why = "the TOC inflates past its recorded length";
                return false;
            }
            filled = state->avail_out == 0;
            streamEnded = state->block_state == ISAL_BLOCK_FINISH;
            if (chunk.size && !out.push(std::move(chunk))) return false;
        }
        // The inflater may hold a few bytes it read past the end in its bit buffer.
        if (streamEnded && state->avail_in + state->read_in_length / 8 > 0) {
            why = "bytes after the end of the compressed TOC";
            return false;
        }
    }
    if (!streamEnded) {
        why = "the compressed TOC is truncated";
        return false;
    }
    if (inflated != source.inflatedLength) {
        why = "the TOC's inflated length differs from the header's";
        return false;
    }
    return true;
}

bool scanStage(HandOver<Chunk> &in, HandOver<TocBatch> &out, HandOver<TocBatch> &spares, std::string &why) {
    TocScanner scanner([&](TocBatch &batch) {
        if (!out.push(std::move(batch))) return false;
        // A batch the builder is done with keeps its memory: no regrowing, no page faults.
        if (auto spare = spares.tryPop()) batch = std::move(*spare);
        return true;
    });
    while (auto chunk = in.pop()) {
        if (!scanner.feed({chunk->bytes.get(), chunk->size})) {
            why = scanner.error();
            return false;
        }
    }
    if (!scanner.finish()) {
        why = scanner.error();
        return false;
    }
    return true;
}

// Runs a stage's body, turning an exception into the stage's failure.
bool guarded(const std::function<bool()> &body, std::string &why) {
    try {
        return body();
    } catch (...) {
        why = "out of memory";
        return false;
    }
}

}  // namespace

bool readToc(const TocSource &source, std::optional<Digest> &digest, Toc &toc, std::string &why) {
    HandOver<Chunk> chunks(8);
    HandOver<TocBatch> batches(4);
    HandOver<TocBatch> spares(4);  // batches on their way back to the scanner
    bool inflated = false, scanned = false, built = false;
    std::string inflateWhy, scanWhy, buildWhy;

    // A stage that ends closes its output; one that fails cancels its input too.
    std::thread inflater([&] {
        pthread_setname_np(pthread_self(), "xar-toc-inflate");
        inflated = guarded([&] { return inflateStage(source, digest, chunks, inflateWhy); }, inflateWhy);
        chunks.close();
    });
    std::thread scanner;
    try {
        scanner = std::thread([&] {
            pthread_setname_np(pthread_self(), "xar-toc-scan");
            scanned = guarded([&] { return scanStage(chunks, batches, spares, scanWhy); }, scanWhy);
            if (!scanned) chunks.cancel();
            batches.close();
        });
    } catch (...) {
        // No thread to be had: stop the first stage rather than leave it running.
        chunks.cancel();
        inflater.join();
        why = "cannot start a thread";
        return false;
    }

    TocBuilder builder(toc);
    built = guarded(
        [&] {
            while (auto batch = batches.pop()) {
                if (!builder.apply(*batch)) {
                    buildWhy = builder.error();
                    return false;
                }
                batch->clear();
                // One that held a large element is not kept for the next.
                if (batch->bytes.capacity() <= kSpareBatchBytes) spares.tryPush(std::move(*batch));
            }
            if (!builder.finish(source.inflatedLength)) {
                buildWhy = builder.error();
                return false;
            }
            return true;
        },
        buildWhy);
    if (!built) batches.cancel();
    scanner.join();
    inflater.join();

    // The earliest stage that failed on its own tells why.
    for (const std::string *reason : {&inflateWhy, &scanWhy, &buildWhy})
        if (!reason->empty()) {
            why = *reason;
            break;
        }
    const bool ok = inflated && scanned && built;
    if (!ok && why.empty()) why = "the TOC cannot be read";
    return ok;
}

}  // namespace xar
