// zlib (RFC 1950) and gzip (RFC 1952) streams on ISA-L's inflate. Its state can be saved
// after any call and resumed later from the same input position, which is what random
// access into a long x-gzip entry, or a gzip'd payload, restarts from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "codec/mapped_buffer.h"

struct inflate_state;

namespace xar {

class Inflater {
public:
    enum class Status { Ok, End, Error };
    // Gzip: the header's optional fields are skipped (its CRC-16 checked when present), and
    // the CRC-32 and length of the trailer checked; one member, nothing after it.
    enum class Format { Zlib, Gzip };

    // A saved position: the decoder's state and the history that later matches refer to.
    // Resuming needs the input from the position it was saved at.
    struct Snapshot {
        MappedBuffer bytes;
    };

    explicit Inflater(Format format = Format::Zlib);
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Consumes from in and writes into out, advancing both. End: the stream and its Adler-32
    // check are complete; bytes after the end are an Error (including ones the decoder had
    // already taken into its bit buffer).
    Status inflate(std::span<const uint8_t> &in, std::span<uint8_t> &out);

    // After an Error, what it was: bytes that do not inflate, a check (CRC-32, length,
    // Adler-32, header CRC-16) that fails, or bytes after the stream's end.
    enum class Fault { None, Corrupt, Check, Trailing };
    Fault fault() const { return fault_; }

    // Whether the stream's header (gzip's, with its fields, or zlib's) is not all read yet.
    bool inHeader() const;

    // Empty when the state cannot be saved now (only after an error).
    std::optional<Snapshot> save() const;
    void restore(const Snapshot &snapshot);

    // The most bytes a snapshot holds: ISA-L's whole state. Snapshots live only in the
    // process that made them; nothing read from outside is ever restored.
    static size_t snapshotLimit();

private:
    std::unique_ptr<inflate_state> state_;
    bool failed_ = false;
    Fault fault_ = Fault::None;
};

}  // namespace xar
