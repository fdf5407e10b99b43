/*
 * Extracts one entry into a single malloc'd block. The sizes, heap range, encoding and checksum
 * styles are settled before the block is allocated; then heap chunks pass through the archived
 * digest and the decoder into the block. The extracted digest runs over the finished block, and
 * the caller receives it only when the length and both checksums agree.
 */
#include "extract.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "decoder.h"
#include "digest.h"

namespace xar {

namespace {

constexpr size_t kChunk = 64 * 1024;

struct FreeBlock {
    void operator()(char *p) const { std::free(p); }
};

// A checksum element to check: its digest running, and the hex it must end as.
struct Check {
    // Empty when there is nothing to check; passes() then answers true.
    std::optional<Digest> digest;
    const char *hex = nullptr;
};

// false when the element is there but cannot be checked (unknown or missing style).
bool prepareCheck(const Toc &toc, const PropRun &run, int element, Check &check) {
    if (element < 0) return true;
    const char *style = toc.textOf(run, run.child(element, Toc::kStyle | kAttributeFlag));
    if (!style) return false;
    if (std::strcmp(style, "none") == 0) return true;
    check.digest = Digest::byName(style);
    check.hex = toc.textOf(run, element);
    return check.digest && check.hex;
}

// Finishes the digest, so it may run only after the last update.
bool passes(Check &check) {
    return !check.digest || hexEquals(check.hex, check.digest->finish());
}

}  // namespace

int32_t extract(const xar_archive &archive, const xar_file_entry &entry, char **buffer,
                size_t *sizeOut) {
    const Toc &toc = archive.toc;
    const PropRun &run = entry.props;
    const int data = run.child(-1, Toc::kData);
    const char *sizeText = data < 0 ? nullptr : toc.textOf(run, run.child(data, Toc::kSize));
    if (!sizeText) {
        // A regular file without data is empty; anything else without data has none.
        const char *type = toc.textOf(run, run.child(-1, Toc::kType));
        if (!type || std::strcmp(type, "file") != 0) return -1;
        *sizeOut = 0;
        // Only the size is written here; *buffer keeps the value it had.
        return 0;
    }
    const auto size = parseDecimal(sizeText);
    const auto offset = parseDecimal(toc.textOf(run, run.child(data, Toc::kOffset)));
    const auto length = parseDecimal(toc.textOf(run, run.child(data, Toc::kLength)));
    if (!size || !offset || !length || *size > kMaxExtractSize) return -1;
    const uint64_t heapSize = archive.fileSize - archive.heapStart;
    // Comparing length with what remains after offset avoids a sum that could overflow: in a heap
    // of 100, offset 90 with length 20 fails because 20 > 10.
    if (*offset > heapSize || *length > heapSize - *offset) return -1;

    const int encoding = run.child(data, Toc::kEncoding);
    const char *style =
        encoding < 0 ? nullptr : toc.textOf(run, run.child(encoding, Toc::kStyle | kAttributeFlag));
    const std::unique_ptr<Decoder> decoder = Decoder::forStyle(style ? style : "");
    if (!decoder) return -1;
    const bool raw = !style || std::strcmp(style, "application/octet-stream") == 0;
    // Raw bytes are copied one for one, so differing lengths can be refused before any reading.
    if (raw && *length != *size) return -1;

    Check archived, extracted;
    if (!prepareCheck(toc, run, run.child(data, Toc::kArchivedChecksum), archived) ||
        !prepareCheck(toc, run, run.child(data, Toc::kExtractedChecksum), extracted))
        return -1;

    // malloc(0) may return null, which would look like a failed allocation, so a size of 0 asks
    // for one byte.
    std::unique_ptr<char, FreeBlock> block(static_cast<char *>(std::malloc(*size ? *size : 1)));
    if (!block) return -1;
    auto *out = reinterpret_cast<uint8_t *>(block.get());

    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, *length)));
    uint64_t read = 0, produced = 0;
    bool ended = false;
    // The body runs at least once: with length 0 the decoder still gets a call with empty input
    // and last set, and can report its end.
    do {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), *length - read));
        if (!archive.readHeap(*offset + read, {chunk.data(), n})) return -1;
        read += n;
        if (archived.digest) archived.digest->update({chunk.data(), n});
        const bool last = read == *length;
        std::span<const uint8_t> in(chunk.data(), n);
        while (true) {
            // Once the block is full, a one-byte probe tells a stream that runs long.
            uint8_t probe;
            std::span<uint8_t> window = produced < *size
                                            ? std::span<uint8_t>(out + produced, *size - produced)
                                            : std::span<uint8_t>(&probe, 1);
            const size_t inBefore = in.size(), outBefore = window.size();
            const Decoder::Status status = decoder->decode(in, window, last);
            const size_t wrote = outBefore - window.size();
            // produced is still the count from before this call. With size 10 and 10 bytes already
            // out, one byte in the probe means the stream is too long, while the call that writes
            // the tenth byte passes.
            if (status == Decoder::Status::Error || (produced == *size && wrote > 0)) return -1;
            produced += wrote;
            if (status == Decoder::Status::End) {
                if (!in.empty() || !last) return -1;  // data after the end of the stream
                ended = true;
                break;
            }
            // No progress with the input used up means the decoder needs the next chunk; if this
            // was the last one, the check after the loop fails the extraction.
            if (wrote == 0 && in.size() == inBefore) {
                if (!in.empty()) return -1;  // stalled with input left
                break;
            }
            // After the last chunk the decoder is called again even without input, as it may still
            // hold output that did not fit the window or have its end to report.
            if (in.empty() && !last) break;
        }
        if (!ended && last) return -1;  // a truncated or stalled stream
    } while (!ended);

    // The archived digest has seen all length bytes by now, because the loop accepts an end only
    // in the last chunk.
    if (produced != *size || !passes(archived)) return -1;
    if (extracted.digest) extracted.digest->update({out, static_cast<size_t>(*size)});
    if (!passes(extracted)) return -1;
    *buffer = block.release();
    *sizeOut = static_cast<size_t>(*size);
    return 0;
}

}  // namespace xar
