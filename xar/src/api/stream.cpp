// libxar's stream calls, over the entry's shared reader.
#include <xar/entry_reader.h>
#include <xar/xar.h>

#include <memory>
#include <string>

#include "access/open_archive.h"
#include "access/reader_base.h"

namespace {

// reader keeps the shared reader alive, and base is the same object under its other type, not
// owned separately. Once failed is set, later reads on this stream are refused.
struct StreamState {
    std::shared_ptr<xar::EntryReader> reader;
    xar::ReaderBase *base;
    bool failed = false;
};

StreamState *stateOf(xar_stream *stream) {
    return stream ? static_cast<StreamState *>(stream->state) : nullptr;
}

}  // namespace

extern "C" {

int32_t xar_extract_tostream_init(xar_t archive, xar_file_t entry, xar_stream *stream) {
    if (!stream) return XAR_STREAM_ERR;
    // Cleared before anything can fail, so that after an error the other calls find no state and
    // refuse the stream.
    stream->state = nullptr;
    stream->total_in = stream->total_out = 0;
    try {
        std::string why;
        std::shared_ptr<xar::EntryReader> reader = xar::EntryReader::open(archive, entry, why);
        // A null reader casts to null too, so the one test below also covers a failed open.
        auto *base = dynamic_cast<xar::ReaderBase *>(reader.get());
        if (!base) return XAR_STREAM_ERR;
        stream->state = std::make_unique<StreamState>(StreamState{std::move(reader), base}).release();
        return XAR_STREAM_OK;
    } catch (...) {
        return XAR_STREAM_ERR;
    }
}

int32_t xar_extract_tostream(xar_stream *stream) {
    StreamState *state = stateOf(stream);
    if (!state || state->failed) return XAR_STREAM_ERR;
    xar::EntryReader &reader = *state->reader;
    while (stream->avail_out > 0 && stream->total_out < reader.size()) {
        // total_out doubles as the read position, so the caller must leave it alone between calls.
        const int64_t n = reader.read(stream->total_out, {reinterpret_cast<uint8_t *>(stream->next_out), stream->avail_out});
        // Zero is a failure as well: the loop asks only below size(), and a read that gives
        // nothing would repeat forever.
        if (n <= 0) {
            state->failed = true;
            return XAR_STREAM_ERR;
        }
        stream->next_out += n;
        stream->avail_out -= static_cast<unsigned int>(n);
        stream->total_out += static_cast<unsigned long long>(n);
    }
    if (stream->total_out < reader.size()) {
        stream->total_in = state->base->heapPassed();
        return XAR_STREAM_OK;
    }
    stream->total_in = state->base->heapLength();
    return XAR_STREAM_END;
}

int32_t xar_extract_tostream_end(xar_stream *stream) {
    StreamState *state = stateOf(stream);
    if (!state) return XAR_STREAM_ERR;
    std::unique_ptr<StreamState> owned(state);
    // With the state cleared, ending the stream a second time is an error and not a double delete.
    stream->state = nullptr;
    return XAR_STREAM_OK;
}

}  // extern "C"
