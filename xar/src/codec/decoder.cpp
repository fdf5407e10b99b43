/*
 * Picks a decoder by style and puts raw copying, ISA-L, libbz2 and liblzma behind one decode()
 * call. A call takes what it can from in, writes what fits in out and moves both spans past the
 * bytes used, so the caller comes back with the rest until End or a failure. Where libbz2 or
 * liblzma cannot be set up, ok_ records it and decode() answers Error.
 */
#include "codec/decoder.h"

#include <algorithm>
#include <climits>

#include <bzlib.h>
#include <lzma.h>

#include "codec/inflater.h"

namespace xar {

namespace {

// bz_stream counts in unsigned int; what is over the cap stays in the span for a later call.
unsigned clampUInt(size_t n) { return static_cast<unsigned>(std::min<size_t>(n, UINT_MAX)); }

class RawCopy final : public Decoder {
public:
    Status decode(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool last) override {
        const size_t n = std::min(in.size(), out.size());
        std::copy_n(in.data(), n, out.data());
        in = in.subspan(n);
        out = out.subspan(n);
        // An empty span without last is not the end, as more may come. When out is too small,
        // input remains and the answer is Ok.
        return last && in.empty() ? Status::End : Status::Ok;
    }
};

// x-gzip is a zlib stream, decoded by ISA-L.
class Zlib final : public Decoder {
public:
    Status decode(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool) override {
        switch (inflater_.inflate(in, out)) {
        case Inflater::Status::Ok: return Status::Ok;
        case Inflater::Status::End: return Status::End;
        case Inflater::Status::Error: break;
        }
        return Status::Error;
    }

private:
    Inflater inflater_;
};

// Streams may follow one another, as parallel compressors write them.
class Bzip2 final : public Decoder {
public:
    Bzip2() { ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
    ~Bzip2() override {
        if (ok_) BZ2_bzDecompressEnd(&stream_);
    }
    Status decode(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool last) override {
        if (!ok_) return Status::Error;
        stream_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
        stream_.avail_in = clampUInt(in.size());
        stream_.next_out = reinterpret_cast<char *>(out.data());
        stream_.avail_out = clampUInt(out.size());
        const int rc = BZ2_bzDecompress(&stream_);
        in = in.subspan(static_cast<size_t>(reinterpret_cast<const uint8_t *>(stream_.next_in) - in.data()));
        out = out.subspan(static_cast<size_t>(reinterpret_cast<uint8_t *>(stream_.next_out) - out.data()));
        if (rc == BZ_STREAM_END) {
            if (in.empty() && last) return Status::End;
            // libbz2 does not go on past a stream's end, so the next stream needs a fresh state.
            // The old one is closed before the struct is zeroed, or its memory would leak.
            BZ2_bzDecompressEnd(&stream_);
            stream_ = bz_stream{};
            ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
            return ok_ ? Status::Ok : Status::Error;
        }
        return rc == BZ_OK ? Status::Ok : Status::Error;
    }

private:
    bz_stream stream_{};
    bool ok_ = false;
};

class Lzma final : public Decoder {
public:
    // x-lzma is written as LZMA-alone by libarchive and as xz elsewhere: auto-detect.
    // x-xz may hold several streams one after another, as xz itself writes and reads them.
    enum class Format { Auto, Xz };
    Lzma(Format format, bool ownCheck) {
        // Without ownCheck liblzma does not verify the integrity check stored in the data.
        const uint32_t check = ownCheck ? 0 : LZMA_IGNORE_CHECK;
        ok_ = (format == Format::Xz ? lzma_stream_decoder(&stream_, kMemoryLimit, LZMA_CONCATENATED | check)
                                    : lzma_auto_decoder(&stream_, kMemoryLimit, check)) == LZMA_OK;
    }
    ~Lzma() override { lzma_end(&stream_); }
    Status decode(std::span<const uint8_t> &in, std::span<uint8_t> &out, bool last) override {
        if (!ok_) return Status::Error;
        stream_.next_in = in.data();
        stream_.avail_in = in.size();
        stream_.next_out = out.data();
        stream_.avail_out = out.size();
        // With LZMA_CONCATENATED liblzma reports the end only under LZMA_FINISH, since another
        // stream might follow until then.
        const lzma_ret rc = lzma_code(&stream_, last ? LZMA_FINISH : LZMA_RUN);
        in = in.subspan(static_cast<size_t>(stream_.next_in - in.data()));
        out = out.subspan(static_cast<size_t>(stream_.next_out - out.data()));
        if (rc == LZMA_STREAM_END) return Status::End;
        if (rc == LZMA_MEMLIMIT_ERROR) return Status::TooMuchMemory;
        // LZMA_BUF_ERROR means just that no progress was possible with these buffers; more input
        // or room lets it go on.
        return rc == LZMA_OK || rc == LZMA_BUF_ERROR ? Status::Ok : Status::Error;
    }
    // After TooMuchMemory, what it would have needed.
    uint64_t memoryUse() const override { return lzma_memusage(&stream_); }

private:
    // Initialised this way, the stream may be passed to lzma_end() even when setting up the
    // decoder failed.
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ok_ = false;
};

}  // namespace

// ownCheck matters to the liblzma styles alone. An unknown style gives a null pointer, which the
// caller has to test for.
std::unique_ptr<Decoder> Decoder::forStyle(std::string_view style, bool ownCheck) {
    if (style.empty() || style == "application/octet-stream") return std::make_unique<RawCopy>();
    if (style == "application/x-gzip" || style == "application/zlib") return std::make_unique<Zlib>();
    if (style == "application/x-bzip2") return std::make_unique<Bzip2>();
    if (style == "application/x-lzma") return std::make_unique<Lzma>(Lzma::Format::Auto, ownCheck);
    if (style == "application/x-xz") return std::make_unique<Lzma>(Lzma::Format::Xz, ownCheck);
    return nullptr;
}

}  // namespace xar
