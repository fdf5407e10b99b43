/*
 * Serves encoded data through the cursor pool: fill() decodes a range into the caller's buffer,
 * completeFrontier() decodes what the checksums still lack, and failed() passes the pool's
 * failures on to the base reader.
 */
#include "access/decoded_reader.h"

namespace xar {

// restarts_ is declared before cursors_, so it exists when the pool takes its reference and
// outlives the pool.
DecodedReader::DecodedReader(const xar_archive &archive, const xar_file_entry &entry, DataElement &data)
    : ReaderBase(archive, entry, data), restarts_(RestartPoints::forData(archive, data, frontier_.wantsDecoded())),
      cursors_(*restarts_, data.size, frontier_, cancelledFlag()) {}

bool DecodedReader::fill(uint64_t offset, std::span<uint8_t> out) {
    const CursorPool::Result result = cursors_.read(offset, offset + out.size(), out.data());
    return result == CursorPool::Result::Ok || failed(result);
}

// The hasher needs every decoded byte in order: decode, without keeping them, what no
// read has passed in order yet.
bool DecodedReader::completeFrontier() {
    // An Ok read can still leave the frontier short, when offer() gets no memory for a chunk, so
    // each pass starts again from where it stands.
    while (frontier_.frontier() < size_) {
        const CursorPool::Result result = cursors_.read(frontier_.frontier(), size_, nullptr);
        if (result != CursorPool::Result::Ok) return failed(result);
    }
    return true;
}

bool DecodedReader::failed(CursorPool::Result result) {
    switch (result) {
    case CursorPool::Result::Corrupt: return fail(Failure::Corrupt);
    case CursorPool::Result::Unreadable: return fail(Failure::Unreadable);
    case CursorPool::Result::Cancelled: return fail(Failure::Cancelled);
    case CursorPool::Result::TooMuchMemory: return fail(Failure::TooMuchMemory);
    case CursorPool::Result::Ok: break;
    }
    return true;
}

}  // namespace xar
