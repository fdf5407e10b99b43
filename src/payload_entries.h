// The archive's entries whose data is an installer payload, each opened as a
// payload::Payload that reads the entry's bytes in place: a stored entry straight from the
// archive file, an encoded one through its shared reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <payload/payload.h>
#include <xar/xar.h>

struct PayloadEntry {
    xar_file_t file = nullptr;
    std::string path;  // the archive's path of the entry, no leading "/"
    // The payload reads its source as long as it lives: declared first, it goes last.
    std::unique_ptr<xar::ByteSource> source;
    std::unique_ptr<payload::Payload> payload;
};

struct PayloadSearch {
    std::vector<PayloadEntry> readable;
    // Each entry with a payload's name that stays a file, and why, in words for the user:
    // "com.example.pkg/Payload: it is an Apple Archive".
    std::vector<std::string> unreadable;
    uint32_t archiveLinkSets = 0;  // the highest hard-link set number of the archive's own entries
};

// Looks at every regular file whose data is stored (its first bytes, straight from the
// archive file) and, of the encoded ones, only those named Payload, Scripts or Content
// (decoding the start of every entry of a large archive would cost too much), and opens
// each payload found. cancel, once set, makes that end soon; what is left unopened stays a
// file. Every payload must go before the archive is closed.
PayloadSearch findPayloads(xar_t archive, const std::atomic<bool> *cancel);
