#include "extract/extract.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/decoder.h"
#include "codec/digest.h"
#include "toc/data_element.h"

namespace xar {

namespace {

constexpr size_t kChunk = 64 * 1024;

struct FreeBlock {
    void operator()(char *p) const { std::free(p); }
};

// Entries at least this large have their checksums computed beside the decoding.
constexpr uint64_t kParallelChecksFrom = 8 * 1024 * 1024;
// A block of the recorded size is taken at once if the data is at least 1/kPlausibleRatio
// of it; only very repetitive data compresses further.
constexpr uint64_t kPlausibleRatio = 64;
// No encoder writes data this much longer than what it decodes to (flushing after every few
// bytes costs gzip about five bytes a flush); a hostile length, terabytes of padding that
// decode to nothing, would keep an extraction that nobody can stop reading for hours.
constexpr uint64_t kLongestExpansion = 16;
constexpr uint64_t kLongestOverhead = 1024 * 1024;

// Computes both checksums of a large entry on a thread of its own while the caller decodes:
// the archived one over its own reads of the heap, the extracted one trailing the output.
class ParallelChecks {
public:
    ParallelChecks(const Archive &archive, uint64_t offset, uint64_t length, Check &archived,
                   Check &extracted, const uint8_t *out)
        : archive_(archive), offset_(offset), length_(length), archived_(archived),
          extracted_(extracted), out_(out) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // No thread: the caller checks as it goes.
        }
    }
    ~ParallelChecks() { stop(false); }
    ParallelChecks(const ParallelChecks &) = delete;
    ParallelChecks &operator=(const ParallelChecks &) = delete;

    bool running() const { return thread_.joinable(); }
    // The output's first `bytes` bytes are final.
    void produced(uint64_t bytes) {
        std::lock_guard lock(mutex_);
        ready_ = bytes;
        changed_.notify_one();
    }
    // Waits for the thread; whether both checksums matched (when the decoding succeeded).
    bool finish() {
        stop(true);
        return !readFailed_ && passes(archived_) && passes(extracted_);
    }

private:
    void stop(bool complete) {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            (complete ? finished_ : aborted_) = true;
            abandoned_ = !complete;
            changed_.notify_one();
        }
        thread_.join();
    }

    void run() {
        if (archived_.digest) {
            std::vector<uint8_t> chunk(1024 * 1024);
            for (uint64_t read = 0; read < length_ && !readFailed_;) {
                if (abandoned_) return;  // the decoding failed or was stopped: no use going on
                const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length_ - read));
                if (!archive_.readHeap(offset_ + read, {chunk.data(), n})) {
                    readFailed_ = true;
                    break;
                }
                archived_.digest->update({chunk.data(), n});
                read += n;
            }
        }
        if (!extracted_.digest) return;
        for (uint64_t hashed = 0;;) {
            uint64_t ready;
            bool finished;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return ready_ > hashed || finished_ || aborted_; });
                if (aborted_) return;
                ready = ready_;
                finished = finished_;
            }
            extracted_.digest->update({out_ + hashed, static_cast<size_t>(ready - hashed)});
            hashed = ready;
            if (finished) return;
        }
    }

    const Archive &archive_;
    const uint64_t offset_, length_;
    Check &archived_;
    Check &extracted_;
    const uint8_t *out_;
    bool readFailed_ = false;  // the thread's own until it is joined
    std::atomic<bool> abandoned_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t ready_ = 0;
    bool finished_ = false, aborted_ = false;
    std::thread thread_;
};

}  // namespace

uint64_t maxExtractSize() {
    static const uint64_t physical = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
        return pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                         : uint64_t{1} << 32;
    }();
    return physical;
}

int32_t extract(const Archive &archive, const xar_file_entry &entry, char **buffer,
                size_t *sizeOut) {
    const Toc &toc = archive.toc;
    const PropRun &run = entry.props;
    const int data = run.child(-1, Toc::kData);
    if (data < 0 || !toc.textOf(run, run.child(data, Toc::kSize))) {
        // A regular file (or a hard link's original) without data is empty; anything else
        // without data has none.
        const char *type = toc.textOf(run, run.child(-1, Toc::kType));
        if (!type || (std::strcmp(type, "file") != 0 && std::strcmp(type, "hardlink") != 0)) return -1;
    }
    return extractElement(archive, entry, data, buffer, sizeOut);
}

int32_t extractElement(const Archive &archive, const xar_file_entry &entry, int element, char **buffer,
                       size_t *sizeOut, const std::function<bool()> &stopped) {
    const Toc &toc = archive.toc;
    const PropRun &run = entry.props;
    const char *sizeText = element < 0 ? nullptr : toc.textOf(run, run.child(element, Toc::kSize));
    if (!sizeText) {
        *sizeOut = 0;
        return 0;
    }
    const auto size = parseDecimal(sizeText);
    const auto offset = parseDecimal(toc.textOf(run, run.child(element, Toc::kOffset)));
    const auto length = parseDecimal(toc.textOf(run, run.child(element, Toc::kLength)));
    if (!size || !offset || !length || *size > maxExtractSize()) return -1;
    const uint64_t heapSize = archive.fileSize - archive.heapStart;
    if (*offset > heapSize || *length > heapSize - *offset) return -1;

    const int encoding = run.child(element, Toc::kEncoding);
    const char *style =
        encoding < 0 ? nullptr : toc.textOf(run, run.child(encoding, Toc::kStyle | kAttributeFlag));
    const std::unique_ptr<Decoder> decoder = Decoder::forStyle(style ? style : "");
    if (!decoder) return -1;
    const bool raw = !style || std::strcmp(style, "application/octet-stream") == 0;
    if (raw && *length != *size) return -1;
    if (!stopped && *length > *size * kLongestExpansion + kLongestOverhead) return -1;

    Check archived, extracted;
    if (!prepareCheck(toc, run, run.child(element, Toc::kArchivedChecksum), archived) ||
        !prepareCheck(toc, run, run.child(element, Toc::kExtractedChecksum), extracted))
        return -1;

    // The whole block at once when the data could plausibly fill it; for a size out of all
    // proportion to the data, a block that grows as the data really decodes.
    const uint64_t upFront =
        *size / kPlausibleRatio <= *length ? *size : std::min<uint64_t>(*size, *length * kPlausibleRatio + kChunk);
    uint64_t capacity = std::max<uint64_t>(upFront, 1);
    std::unique_ptr<char, FreeBlock> block(static_cast<char *>(std::malloc(capacity)));
    if (!block) return -1;
    auto *out = reinterpret_cast<uint8_t *>(block.get());
    const auto grow = [&] {
        const uint64_t wanted = std::min<uint64_t>(*size, capacity * 2);
        char *moved = static_cast<char *>(std::realloc(block.get(), wanted));
        if (!moved) return false;
        (void)block.release();
        block.reset(moved);
        out = reinterpret_cast<uint8_t *>(moved);
        capacity = wanted;
        return true;
    };

    // The checksum thread reads the block where it lies, so only a block that never moves
    // has one.
    std::optional<ParallelChecks> parallel;
    if (*size >= kParallelChecksFrom && capacity == *size && (archived.digest || extracted.digest))
        parallel.emplace(archive, *offset, *length, archived, extracted, out);
    const bool checkHere = !parallel || !parallel->running();

    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, *length)));
    uint64_t read = 0, produced = 0;
    bool ended = false;
    do {
        if (stopped && stopped()) return kExtractionStopped;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), *length - read));
        if (!archive.readHeap(*offset + read, {chunk.data(), n})) return -1;
        read += n;
        if (checkHere && archived.digest) archived.digest->update({chunk.data(), n});
        const bool last = read == *length;
        std::span<const uint8_t> in(chunk.data(), n);
        while (true) {
            // Once the block is full, a one-byte probe tells a stream that runs long.
            uint8_t probe;
            if (produced == capacity && capacity < *size && !grow()) return -1;
            std::span<uint8_t> window = produced < *size
                                            ? std::span<uint8_t>(out + produced, capacity - produced)
                                            : std::span<uint8_t>(&probe, 1);
            const size_t inBefore = in.size(), outBefore = window.size();
            const Decoder::Status status = decoder->decode(in, window, last);
            const size_t wrote = outBefore - window.size();
            if (status == Decoder::Status::Error || status == Decoder::Status::TooMuchMemory ||
                (produced == *size && wrote > 0))
                return -1;
            produced += wrote;
            if (status == Decoder::Status::End) {
                if (!in.empty() || !last) return -1;  // data after the end of the stream
                ended = true;
                break;
            }
            if (wrote == 0 && in.size() == inBefore) {
                if (!in.empty()) return -1;  // stalled with input left
                break;
            }
            if (in.empty() && !last) break;
        }
        if (!ended && last) return -1;  // a truncated or stalled stream
        if (!checkHere) parallel->produced(produced);
    } while (!ended);

    if (produced != *size) return -1;
    if (checkHere) {
        if (!passes(archived)) return -1;
        if (extracted.digest) extracted.digest->update({out, static_cast<size_t>(*size)});
        if (!passes(extracted)) return -1;
    } else if (!parallel->finish()) {
        return -1;
    }
    *buffer = block.release();
    *sizeOut = static_cast<size_t>(*size);
    return 0;
}

}  // namespace xar
