// The tree inside an installer payload (a cpio archive, raw, gzip'd, zlib'd or in a pbzx
// stream), read in place from the bytes of the entry that holds it: indexed in one pass,
// then any file's bytes decoded from the chunk or checkpoint span that holds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/byte_source.h"

namespace payload {

// What the first bytes of an entry say it is.
struct Recognition {
    enum class Kind { NotAPayload, Readable, Unreadable };
    Kind kind = Kind::NotAPayload;
    std::string why;  // Unreadable: in words for the user ("an Apple Archive", "pbzx of LZFSE chunks")
};
// head: the entry's first bytes, as many as it has up to kRecognitionBytes.
inline constexpr size_t kRecognitionBytes = 64;
Recognition recognise(std::span<const uint8_t> head);

enum class NodeType : uint8_t { Regular, Directory, SymbolicLink, Fifo, CharacterDevice, BlockDevice, Socket };

// The entries of a payload's cpio archive that its tree leaves out (a name that climbs out
// with "..", an absolute one, a kind of file Linux has not): how many, and the first few,
// each its name (control characters as "?", long ones cut) and why, "/etc/passwd: an
// absolute name".
struct LeftOut {
    static constexpr size_t kKept = 8;
    uint64_t count = 0;
    std::vector<std::string> first;  // at most kKept
};

struct NodeInfo {
    NodeType type;
    uint32_t permissions;  // the mode's low 12 bits
    int64_t mtime;         // seconds since the epoch
    uint64_t size;         // a file's bytes; a link's text length
    uint32_t rdev;         // devices: Linux's (major << 8 | minor) encoding, as st_rdev
    uint32_t linkSet;      // shared by the names of one hard-linked file (1, 2, ...); 0 for none
    uint32_t linkCount;    // names of that file; 1 for none
};

class Payload {
public:
    using Node = uint32_t;
    static constexpr Node kRoot = 0;

    // The checksum the indexing pass checks every byte of the source against.
    struct WholeCheck {
        std::string digestName;  // "sha1", "md5", "sha256", ... as XAR names them
        std::string hex;
    };
    struct Options {
        std::optional<WholeCheck> check;  // none: the source has no checksum to check
        // Names the on-disk index (the source's archived checksum, say); empty: no cache.
        std::string cacheKey;
        std::string cacheDirectory;  // $XDG_CACHE_HOME/pelto; empty: no cache
        // A payload that decodes to fewer bytes gets no cache file: its pass costs milliseconds.
        uint64_t cacheSmallest = uint64_t{1} << 20;
        // The cache's files together: past it the least recently used go.
        uint64_t cacheBound = uint64_t{1} << 30;
        // Set: given a sentence for the user when the cache directory or the payload's file in
        // it is not to be trusted (or cannot hold a file), and the payload is indexed without.
        std::string *cacheNotice = nullptr;
        unsigned threads = 0;        // decoding threads for the indexing pass; 0: every core
        const std::atomic<bool> *cancel = nullptr;  // set: the pass ends soon, and fails
        // Asked once the pass has read the source: false (the file the source reads was
        // changed meanwhile, say) refuses the payload, and nothing is cached. Unset: unasked.
        std::function<bool()> unchanged;
    };

    // Indexes the payload whose encoded bytes are source's [0, size), or loads its index
    // from the cache. nullptr with why (a sentence for the user) when the payload cannot
    // be read: a form not read, a lie in its structure, a chunk that fails to decode, a
    // checksum mismatch, a source changed under the pass.
    static std::unique_ptr<Payload> open(const xar::ByteSource &source, uint64_t size, const Options &options,
                                         std::string &why);

    virtual ~Payload() = default;

    // A path inside the payload, components separated by "/", no leading "/"; "" is the root.
    virtual std::optional<Node> lookup(std::string_view path) const = 0;
    virtual NodeInfo info(Node node) const = 0;
    // A directory's entries in the payload's order; visit answers false to stop.
    virtual void forEachChild(Node directory, const std::function<bool(std::string_view name, Node child)> &visit) const = 0;
    virtual size_t childCount(Node directory) const = 0;
    // The directory holding a node (the root for the root), and the node's place in its listing.
    virtual Node parentOf(Node node) const = 0;
    virtual size_t placeInParent(Node node) const = 0;

    // A file's bytes at offset (a hard link's are its set's), checked against the digests
    // recorded when the payload was indexed: how many (fewer only at the end), or -1 with
    // why. A link's text comes from the index itself. Safe from any number of threads at once.
    virtual int64_t read(Node node, uint64_t offset, std::span<uint8_t> out, std::string &why) = 0;

    // Reads in progress and every later one fail soon.
    virtual void cancel() = 0;

    // Whether the index came from the cache (for logs and benchmarks).
    virtual bool fromCache() const = 0;

    // What the tree leaves out, as the pass that made it found (kept in the cache too).
    virtual const LeftOut &leftOut() const = 0;
};

}  // namespace payload
