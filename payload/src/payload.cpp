// Payload::open: what the first bytes say, the index from the cache or from one pass over
// the decoded stream feeding the cpio tree, and reads of a node's bytes in that stream.
#include "payload/payload.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cpio_header.h"
#include "decoded_stream.h"
#include "index_cache.h"
#include "payload_tree.h"

namespace payload {

namespace {

// Names, kinds and listings are answered by tree_ alone; stream_ is used only for a regular file's
// bytes and to cancel. The tree's extents are offsets into the decoded form of that same stream,
// so the two must be made from one source and are owned together here.
class OpenPayload final : public Payload {
public:
    OpenPayload(std::unique_ptr<PayloadTree> tree, std::unique_ptr<DecodedStream> stream, bool fromCache)
        : tree_(std::move(tree)), stream_(std::move(stream)), fromCache_(fromCache) {}

    std::optional<Node> lookup(std::string_view path) const override { return tree_->lookup(path); }
    NodeInfo info(Node node) const override { return tree_->info(node); }
    void forEachChild(Node directory,
                      const std::function<bool(std::string_view name, Node child)> &visit) const override {
        tree_->forEachChild(directory, visit);
    }
    size_t childCount(Node directory) const override { return tree_->childCount(directory); }
    Node parentOf(Node node) const override { return tree_->parentOf(node); }
    size_t placeInParent(Node node) const override { return tree_->placeInParent(node); }

    // Returns the number of bytes asked of the source of the data, 0 at or past the end, and -1
    // with why set on failure.
    int64_t read(Node node, uint64_t offset, std::span<uint8_t> out, std::string &why) override {
        // This has to come before info(), which answers an unknown node with a default NodeInfo
        // instead of failing.
        if (node >= tree_->nodeCount()) {
            why = "no such entry in the payload";
            return -1;
        }
        const NodeType type = tree_->info(node).type;
        if (type != NodeType::Regular && type != NodeType::SymbolicLink) {
            why = "the entry has no data to read";
            return -1;
        }
        // The tree keeps a link's text, so reading it decodes nothing.
        if (type == NodeType::SymbolicLink) {
            const std::string_view text = tree_->linkText(node);
            // Stopping here at the end keeps the subtraction on the next line from wrapping round.
            if (offset >= text.size()) return 0;
            const size_t length = std::min<size_t>(out.size(), text.size() - static_cast<size_t>(offset));
            std::memcpy(out.data(), text.data() + offset, length);
            return static_cast<int64_t>(length);
        }
        const PayloadTree::Extent extent = tree_->extent(node);
        if (offset >= extent.size || out.empty()) return 0;
        // With an extent of 100 bytes, an offset of 90 and room for 64, length is 10: a read never
        // runs on into the bytes of the next entry. The extent's own offset then turns the place
        // in the file into a place in the decoded stream.
        const auto length = static_cast<size_t>(std::min<uint64_t>(out.size(), extent.size - offset));
        return stream_->read(extent.offset + offset, out.first(length), why);
    }

    void cancel() override { stream_->cancel(); }
    bool fromCache() const override { return fromCache_; }
    const LeftOut &leftOut() const override { return tree_->leftOut(); }

private:
    std::unique_ptr<PayloadTree> tree_;
    std::unique_ptr<DecodedStream> stream_;
    bool fromCache_;
};

// Holds only for a head that recognise() has accepted, because zlib is what remains once the
// others are ruled out. The size tests keep a very short head from being read past its end.
Wrapping wrappingOf(std::span<const uint8_t> head) {
    if (cpioFormat(head)) return Wrapping::Raw;
    if (head.size() >= 2 && head[0] == 0x1f && head[1] == 0x8b) return Wrapping::Gzip;
    if (head.size() >= 3 && std::memcmp(head.data(), "pbz", 3) == 0) return Wrapping::Pbzx;
    return Wrapping::Zlib;  // what recognise() leaves
}

const char *wrappingName(Wrapping wrapping) {
    switch (wrapping) {
    case Wrapping::Gzip: return "gzip";
    case Wrapping::Zlib: return "zlib";
    case Wrapping::Pbzx: return "pbzx";
    case Wrapping::Raw: break;
    }
    return "raw";
}

// The index saved for this source, when it loads whole.
std::unique_ptr<Payload> openCached(IndexCache &cache, const xar::ByteSource &source, uint64_t size) try {
    const auto saved = cache.read();
    if (!saved) return nullptr;
    auto stream = DecodedStream::load(source, size, saved->stream);
    // The decoded length is held by the loaded chunk table and by the saved index. If they differ,
    // the two parts do not describe one stream, and the tree's extents could not be checked
    // against either.
    if (!stream || stream->decodedSize() != saved->decodedSize) return nullptr;
    auto tree = PayloadTree::load(saved->tree, saved->decodedSize);
    if (!tree) return nullptr;
    return std::make_unique<OpenPayload>(std::move(tree), std::move(stream), true);
} catch (const std::bad_alloc &) {
    return nullptr;  // indexed again instead
}

// The index written as it is serialized, the tree in pieces, so that it is never copied whole.
void writeCache(IndexCache &cache, const PayloadTree &tree, const DecodedStream &stream, uint64_t bound) try {
    const std::vector<uint8_t> table = stream.serialize();  // in one piece: a record a chunk of megabytes
    IndexParts parts;
    parts.decodedSize = stream.decodedSize();
    parts.treeSize = tree.serializedSize();
    // The tree is captured by reference, so parts is of use only while this call lasts.
    parts.writeTree = [&](const PayloadTree::Sink &sink) { return tree.serializeTo(sink); };
    parts.stream = table;
    // A failed write gives no error to the caller.
    std::string ignored;  // without a cache the payload is read all the same
    cache.write(parts, bound, ignored);
} catch (const std::bad_alloc &) {
}

}  // namespace

std::unique_ptr<Payload> Payload::open(const xar::ByteSource &source, uint64_t size, const Options &options,
                                       std::string &why) {
    // A source shorter than kRecognitionBytes gives a shorter head, so the read below stays within
    // size.
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, kRecognitionBytes)));
    if (!source.readAt(0, head)) {
        why = "its first bytes cannot be read";
        return nullptr;
    }
    const Recognition recognition = recognise(head);
    if (recognition.kind == Recognition::Kind::Unreadable) {
        why = recognition.why;
        return nullptr;
    }
    if (recognition.kind == Recognition::Kind::NotAPayload) {
        why = "it is not an installer payload (a cpio archive, raw or in gzip, zlib or pbzx)";
        return nullptr;
    }
    const Wrapping wrapping = wrappingOf(head);

    std::optional<IndexCache> cache;
    if (!options.cacheKey.empty() && !options.cacheDirectory.empty()) {
        cache.emplace(options.cacheDirectory, options.cacheKey, size);
        // A hit ends the opening here, with no pass over the stream.
        if (auto cached = openCached(*cache, source, size)) return cached;
        if (!cache->notice().empty()) {  // not to be trusted: not written either
            if (options.cacheNotice) *options.cacheNotice = cache->notice();
            cache.reset();
        }
    }

    TreeBuilder builder;
    // A compressed payload must decode to a cpio archive: its first bytes say so at once.
    uint8_t magic[kCpioMagicSize];
    // The decoded bytes may come in pieces smaller than the magic, so it is gathered across calls
    // and judged once, when it is full.
    size_t magicHave = 0;
    bool notCpio = false;
    const auto sink = [&](std::span<const uint8_t> bytes) {
        if (magicHave < sizeof magic) {
            const size_t take = std::min(sizeof magic - magicHave, bytes.size());
            std::memcpy(magic + magicHave, bytes.data(), take);
            magicHave += take;
            if (magicHave == sizeof magic && !cpioFormat(magic)) {
                // The flag tells this stop from one the builder asks for, since both reach the
                // stream as the same false.
                notCpio = true;
                return false;
            }
        }
        // The magic was only copied aside: the builder still gets the stream from its first byte,
        // as it needs the bytes in order.
        return builder.feed(bytes);
    };
    DecodedStream::PassOptions pass;
    if (options.check) {
        pass.digestName = options.check->digestName;
        pass.digestHex = options.check->hex;
    }
    pass.threads = options.threads;
    pass.cancel = options.cancel;
    std::string streamWhy;
    auto stream = DecodedStream::index(source, size, wrapping, pass, sink, streamWhy);
    // Whatever the pass made of them, bytes that changed under it are not the payload's.
    if (options.unchanged && !options.unchanged()) {
        why = "the archive changed while its payload was read";
        return nullptr;
    }
    // When the sink stops the pass, the stream can only say that its reader stopped. The sink's
    // own reasons are therefore looked at first: a wrong magic, then the builder's complaint, and
    // the stream's last.
    if (notCpio) {
        why = std::string("its ") + wrappingName(wrapping) + " data is not a cpio archive";
        return nullptr;
    }
    if (!builder.why().empty()) {
        why = builder.why();
        return nullptr;
    }
    if (!stream) {
        why = streamWhy.empty() ? "its data cannot be decoded" : streamWhy;
        return nullptr;
    }
    // The stream ended before the magic was full, so the sink never judged it. Raw data was
    // already recognised by its cpio header, and a short one is left to finish().
    if (magicHave < sizeof magic && wrapping != Wrapping::Raw) {
        why = std::string("its ") + wrappingName(wrapping) + " data is not a cpio archive";
        return nullptr;
    }
    // Only after a whole pass does a missing trailer mean a broken archive, so finish() waits
    // until the stream has succeeded.
    auto tree = builder.finish();
    if (!tree) {
        why = builder.why();
        return nullptr;
    }

    // cache is empty here when no key or directory was given, or when its notice made the code
    // above drop it. Payloads that decode to less than cacheSmallest are indexed anew at each
    // opening.
    if (cache && stream->decodedSize() >= options.cacheSmallest) {
        writeCache(*cache, *tree, *stream, options.cacheBound);
        if (options.cacheNotice && !cache->notice().empty()) *options.cacheNotice = cache->notice();
    }
    return std::make_unique<OpenPayload>(std::move(tree), std::move(stream), false);
}

}  // namespace payload
