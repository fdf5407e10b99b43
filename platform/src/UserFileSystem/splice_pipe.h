// A pipe that a read's bytes pass through on their way from a file to the kernel's reply,
// so that none is copied and yet their count is known before anything is sent: a splice
// straight into the reply that came up short, the file having shrunk, would end the file
// there for the reader.
// What it holds are the file's own cached pages, not copies: a check of the file made once
// they are in it sees every change made before, but a change that lands between the check
// and the kernel's copy into the reply (a write, or a cut, which zeroes its new last page
// past the end) still reaches that one reply; the next read sees it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unique_fd.h"

class SplicePipe {
public:
    // The calling thread's own, able to hold length bytes from any offset; nullptr when it
    // cannot be made that large (another user's limit on pipes, no descriptors left): the
    // caller copies instead.
    static SplicePipe *ofThisThread(size_t length);

    // Moves exactly length bytes at offset of fd into the pipe: 0, or the error number,
    // EIO when the file ends first. On an error the pipe is left empty.
    int take(int fd, uint64_t offset, size_t length);
    // The read end, holding what take() moved.
    int readEnd() const { return read_.get(); }
    // Empties it, after a take that is not sent or a reply that failed halfway.
    void clear();
    // Whether it holds nothing, as it must before the next take.
    bool empty() const;

private:
    bool open(size_t capacity);

    UniqueFd read_, write_;
    size_t capacity_ = 0;
};
