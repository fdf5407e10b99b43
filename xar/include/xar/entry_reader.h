// Random access to one entry's data, beside libxar's calls, for entries too large to
// extract whole: stored bytes straight from the archive file, encoded bytes decoded as the
// reads advance. Readers of one entry are shared (open() answers the live one, and keeps
// the two released last a while), so every read of an entry uses one set of decoding
// checkpoints: x-gzip data restarts from the nearest one (about one per MiB), the other
// encodings from the start. Memory and threads stay within one budget for the whole
// process, however many entries are open: a few dozen decoders of a few MiB each, taken
// over from the entries used least recently, and a few tens of MiB of checkpoints.
//
// Integrity: both checksums are computed as the bytes pass in order, on a hashing thread
// (or by the entry's readers, when the budget has none to give). A mismatch, or decoded data longer or shorter than the recorded size, is
// found no later than the read that reaches the last byte: that read answers -1, and from
// then on every read of the entry and every later open() of it fail too ("corrupt").
//
// Every reader must be released before the archive is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <xar/xar.h>

namespace xar {

class EntryReader {
public:
    // TooMuchMemory: decoding the entry would need more memory than one decoder may have
    // (an xz or LZMA dictionary of hundreds of MiB); why() says how much.
    enum class Failure { None, Corrupt, Unreadable, Cancelled, TooMuchMemory };

    // The entry's reader, shared with every other open of it; nullptr with a reason when the
    // entry has no data that can be read (no data, a range outside the file, an unknown
    // encoding or checksum) or is known to be corrupt.
    static std::shared_ptr<EntryReader> open(xar_t archive, xar_file_t entry, std::string &why);
    // Cancels every reader of the archive's entries (as cancel() does) and makes every
    // later open fail: for an archive whose readers must end soon, a volume going.
    static void cancelAll(xar_t archive);

    virtual ~EntryReader() = default;

    // The entry's recorded size ("data/size").
    virtual uint64_t size() const = 0;

    // Copies the bytes at offset into out: how many (fewer only at the end, 0 at or past
    // it), or -1 on failure (see failure()). Safe from any number of threads at once.
    virtual int64_t read(uint64_t offset, std::span<uint8_t> out) = 0;

    // Stored entries: the archive's descriptor and the file offset of the entry's first
    // byte, so that a caller can move the bytes without copying them. Before it serves
    // [offset, offset + length) itself, the caller asks willServe().
    struct FileRange {
        int fd;
        uint64_t offset;
    };
    virtual std::optional<FileRange> storedRange() const = 0;
    // false when the range may not be served: it reaches the last byte and a checksum
    // fails, or the reader failed before.
    virtual bool willServe(uint64_t offset, uint64_t length) = 0;

    // Why the last failing call failed; Corrupt sticks to the entry for good.
    virtual Failure failure() const = 0;
    // The same in words, for a log.
    virtual std::string why() const = 0;

    // Reads in progress and all later ones answer -1 soon (within milliseconds).
    virtual void cancel() = 0;
};

}  // namespace xar
