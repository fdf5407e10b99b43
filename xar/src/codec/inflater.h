// zlib streams (RFC 1950) on ISA-L's inflate. Its state can be saved after any call and
// resumed later from the same input position, which is what random access into a long
// x-gzip entry restarts from.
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

    // A saved position: the decoder's state and the history that later matches refer to.
    // Resuming needs the input from the position it was saved at.
    struct Snapshot {
        MappedBuffer bytes;
    };

    Inflater();
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Consumes from in and writes into out, advancing both. End: the stream and its Adler-32
    // check are complete; bytes after the end are an Error (including ones the decoder had
    // already taken into its bit buffer).
    Status inflate(std::span<const uint8_t> &in, std::span<uint8_t> &out);

    // Empty when the state cannot be saved now (only after an error).
    std::optional<Snapshot> save() const;
    void restore(const Snapshot &snapshot);

private:
    std::unique_ptr<inflate_state> state_;
    bool failed_ = false;
};

}  // namespace xar
