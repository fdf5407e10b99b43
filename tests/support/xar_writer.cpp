/*
 * Builds xar archives in memory, well formed or with chosen flaws. Content is encoded and appended
 * to the writer's heap, which gives back XML that records its place, sizes and checksums; the
 * caller wraps that XML in file elements and passes it to build, which adds the header, the
 * compressed table of contents and the heap. Content must therefore be added before build is
 * called, since the result holds the heap as it is at that moment. The free functions make flawed
 * zlib streams or alter the XML on its way to build.
 */
#include "xar_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace testing_xar {

namespace {

// Gives the raw digest bytes, not hex: 20 of them for sha1. A name OpenSSL does not know throws.
std::string digest(std::string_view algorithm, std::string_view bytes) {
    const EVP_MD *md = EVP_get_digestbyname(std::string(algorithm).c_str());
    if (!md) throw std::runtime_error("unknown digest");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
    return std::string(reinterpret_cast<char *>(out), length);
}

// The number that buildDocument puts in the header's checksum field, unless checksumCode overrides
// it.
uint32_t codeFor(const std::string &checksum) {
    if (checksum == "none") return 0;
    if (checksum == "sha1") return 1;
    if (checksum == "md5") return 2;
    if (checksum == "sha256") return 3;
    if (checksum == "sha512") return 4;
    throw std::runtime_error("unknown checksum");
}

void putBigEndian(std::string &out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string encode(std::string_view bytes, Encoding encoding) {
    switch (encoding) {
    case Encoding::Raw: return std::string(bytes);
    case Encoding::Gzip: return compressZlib(bytes);
    case Encoding::Bzip2: {
        // bzip2 asks for room for the input plus 1% plus 600 bytes in the worst case. length holds
        // the room on entry and the bytes used on return.
        std::string out(bytes.size() + bytes.size() / 100 + 700, '\0');
        auto length = static_cast<unsigned>(out.size());
        if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char *>(bytes.data()),
                                     static_cast<unsigned>(bytes.size()), 9, 0, 0) != BZ_OK)
            throw std::runtime_error("bzip2");
        out.resize(length);
        return out;
    }
    case Encoding::XzBlocks: {
        lzma_stream stream = LZMA_STREAM_INIT;
        if (lzma_easy_encoder(&stream, 6, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("xz");
        // The bound is for a stream of one block, so room is added for the headers and padding of
        // the further blocks.
        std::string out(lzma_stream_buffer_bound(bytes.size()) + bytes.size() / 1000 + 4096, '\0');
        stream.next_out = reinterpret_cast<uint8_t *>(out.data());
        stream.avail_out = out.size();
        // A full flush ends the block; the next one starts afresh.
        for (size_t at = 0;; at += 1 << 20) {
            const size_t n = std::min<size_t>(1 << 20, bytes.size() - std::min(at, bytes.size()));
            stream.next_in = reinterpret_cast<const uint8_t *>(bytes.data()) + std::min(at, bytes.size());
            stream.avail_in = n;
            const bool last = at + n >= bytes.size();
            lzma_ret rc;
            // LZMA_OK means that the flush or finish has more to do; both report LZMA_STREAM_END
            // once complete. A full output buffer ends in another code and throws below.
            do rc = lzma_code(&stream, last ? LZMA_FINISH : LZMA_FULL_FLUSH);
            while (rc == LZMA_OK);
            if (rc != LZMA_STREAM_END) throw std::runtime_error("xz blocks");
            if (last) break;
        }
        out.resize(stream.total_out);
        lzma_end(&stream);
        return out;
    }
    case Encoding::Xz: {
        std::string out(lzma_stream_buffer_bound(bytes.size()), '\0');
        size_t position = 0;
        if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                    reinterpret_cast<uint8_t *>(out.data()), &position,
                                    out.size()) != LZMA_OK)
            throw std::runtime_error("xz");
        out.resize(position);
        return out;
    }
    }
    return {};
}

// Both xz encodings share a style because they differ only in how the stream is divided into
// blocks.
const char *styleOf(Encoding encoding) {
    switch (encoding) {
    case Encoding::Raw: return "application/octet-stream";
    case Encoding::Gzip: return "application/x-gzip";
    case Encoding::Bzip2: return "application/x-bzip2";
    case Encoding::Xz:
    case Encoding::XzBlocks: return "application/x-xz";
    }
    return "";
}

}  // namespace

std::string compressZlib(std::string_view bytes) {
    uLongf length = compressBound(bytes.size());
    std::string out(length, '\0');
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &length,
                  reinterpret_cast<const Bytef *>(bytes.data()), bytes.size(), 6) != Z_OK)
        throw std::runtime_error("zlib");
    out.resize(length);
    return out;
}

namespace {

// Deflates bytes with zlib's windowBits convention (15 zlib, 31 gzip, -15 raw), the window
// primed with dictionary when one is given.
std::string deflateWith(std::string_view bytes, int windowBits, std::string_view dictionary = "") {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib");
    // The dictionary must be set before the first deflate call. With a zlib wrapper the header
    // then records that one is needed; a raw stream gives no sign of it, and a gzip wrapper
    // refuses one.
    if (!dictionary.empty() &&
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef *>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK)
        throw std::runtime_error("zlib");
    std::string out(deflateBound(&zs, bytes.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib");
    return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock adds: 5 bytes
    // need 8 + 1. The length it returns leaves out the NUL, so the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                       reinterpret_cast<const unsigned char *>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string compressZlib(std::string_view bytes, ZlibFlaw flaw) {
    switch (flaw) {
    case ZlibFlaw::WrongAdler32: {
        std::string out = compressZlib(bytes);
        // The last byte belongs to the Adler-32 trailer, so the compressed data still decodes in
        // full and only the check at the end fails.
        out.back() = static_cast<char>(out.back() ^ 1);
        return out;
    }
    case ZlibFlaw::PresetDictionary: return deflateWith(bytes, 15, bytes.substr(0, 64));
    case ZlibFlaw::ReachesBeforeTheStart: {
        // Matches into a dictionary the stream never names: a zlib header without FDICT.
        std::string out = "\x78\x9c" + deflateWith(bytes, -15, bytes);
        // The checksum is the true one for bytes, which leaves the matches reaching back too far
        // as the stream's only flaw.
        putBigEndian(out, adler32(1, reinterpret_cast<const Bytef *>(bytes.data()),
                                  static_cast<uInt>(bytes.size())), 4);
        return out;
    }
    case ZlibFlaw::Gzip: return deflateWith(bytes, 31);
    case ZlibFlaw::RawDeflate: return deflateWith(bytes, -15);
    }
    return {};
}

// Compresses each distinct piece once and appends the result as often as asked, so a stream that
// decodes to a huge size costs little work. The deflate state is raw because the zlib header and
// trailer are written by hand: zlib itself sees each piece only once and could not compute the
// checksum of the whole.
std::string compressZlibRepeated(const std::vector<Repeated> &pieces) {
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
    // A full flush ends each piece on a byte and forgets what came before, so its
    // compressed bytes stand alone and may be repeated as they are.
    auto deflateAll = [&](std::string_view bytes, int flush) {
        std::string out(deflateBound(&zs, bytes.size()) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
        zs.avail_in = static_cast<uInt>(bytes.size());
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        // A full flush does not return Z_STREAM_END, so success is judged by the input being used
        // up.
        if (deflate(&zs, flush) == Z_STREAM_ERROR || zs.avail_in != 0) throw std::runtime_error("zlib");
        // total_out would count all calls on this state together, so this call's length comes from
        // the room left in its own buffer.
        out.resize(out.size() - zs.avail_out);
        return out;
    };
    std::string stream = "\x78\xda";
    uLong adler = adler32(0, nullptr, 0);
    std::unordered_map<std::string_view, std::string> compressed;  // a piece that comes again
    for (const Repeated &piece : pieces) {
        // The keys are views into pieces, which outlives the map. They compare by content, so
        // equal pieces in different places share one compressed copy.
        auto [at, fresh] = compressed.try_emplace(piece.bytes);
        if (fresh) at->second = deflateAll(piece.bytes, Z_FULL_FLUSH);
        const std::string &once = at->second;
        const uLong pieceAdler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(piece.bytes.data()),
                                         static_cast<uInt>(piece.bytes.size()));
        for (uint64_t i = 0; i < piece.times; ++i) {
            stream += once;
            // Joins the checksums from the piece's checksum and length alone: for "ab" three times
            // the result is the Adler-32 of "ababab", without reading those bytes again.
            adler = adler32_combine(adler, pieceAdler, static_cast<z_off_t>(piece.bytes.size()));
        }
    }
    // The flushed pieces contain no final block, so an empty one is added to tell the decoder that
    // the data ends.
    stream += deflateAll("", Z_FINISH);
    deflateEnd(&zs);
    putBigEndian(stream, adler, 4);
    return stream;
}

std::string hexDigest(std::string_view algorithm, std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : digest(algorithm, bytes)) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    return hex;
}

// The digest of an empty text is taken only for its length, which also makes an unknown checksum
// name throw here. It reads checksum_ because the parameter has been moved from.
XarWriter::XarWriter(std::string checksum)
    : checksum_(std::move(checksum)),
      digestSize_(checksum_ == "none" ? 0 : digest(checksum_, "").size()) {}

// Offsets count from the start of the heap, where the table of contents' digest comes first. With
// sha1 the first bytes added are at 20, with "none" at 0.
uint64_t XarWriter::heapBytes(std::string_view bytes) {
    const uint64_t offset = digestSize_ + heap_.size();
    heap_.append(bytes);
    return offset;
}

void XarWriter::damageHeap(uint64_t offset, size_t count) {
    // Inverting all the bits changes every byte whatever it held, and a range that runs past the
    // end stops there.
    for (uint64_t at = offset; at < offset + count && at < heap_.size(); ++at)
        heap_[at] = static_cast<char>(~heap_[at]);
}

std::string XarWriter::data(std::string_view content, Encoding encoding) {
    return encodedData(content, encode(content, encoding), styleOf(encoding));
}

// Takes the content and its stored form separately and does not check that one decodes to the
// other, so a test can pair them freely. length and the archived checksum describe the stored
// bytes; size and the extracted checksum describe the content.
std::string XarWriter::encodedData(std::string_view content, std::string_view encoded, std::string_view style) {
    const uint64_t offset = heapBytes(encoded);
    std::string xml = "<data><length>" + std::to_string(encoded.size()) + "</length><offset>" +
                      std::to_string(offset) + "</offset><size>" + std::to_string(content.size()) +
                      "</size><encoding style=\"" + std::string(style) + "\"/>";
    if (checksum_ != "none") {
        xml += "<archived-checksum style=\"" + checksum_ + "\">" + hexDigest(checksum_, encoded) +
               "</archived-checksum>";
        xml += "<extracted-checksum style=\"" + checksum_ + "\">" + hexDigest(checksum_, content) +
               "</extracted-checksum>";
    }
    return xml + "</data>";
}

std::string XarWriter::build(std::string_view tocContent) const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n";
    if (checksum_ != "none")
        xml += "  <checksum style=\"" + checksum_ + "\"><offset>0</offset><size>" +
               std::to_string(digestSize_) + "</size></checksum>\n";
    xml.append(tocContent);
    xml += "\n </toc>\n</xar>\n";
    return buildDocument(xml);
}

std::string XarWriter::buildDocument(std::string_view xml) const {
    // Ready-made bytes in tocCompressed win over tocFlaw, and xml is then used only for its
    // length.
    std::string toc = tocCompressed ? *tocCompressed : tocFlaw ? compressZlib(xml, *tocFlaw) : compressZlib(xml);
    toc += tocCompressedSuffix;
    // The digest covers the compressed bytes with the suffix, so a suffix alone does not make it
    // mismatch. corruptTocDigest flips its bit afterwards for that.
    std::string tocDigest = checksum_ == "none" ? "" : digest(checksum_, toc);
    if (corruptTocDigest && !tocDigest.empty()) tocDigest[0] = static_cast<char>(tocDigest[0] ^ 1);

    // 28 is the sum of the fixed fields: 4 + 2 + 2 + 8 + 8 + 4.
    const uint16_t size = headerSize.value_or(static_cast<uint16_t>(28 + headerExtra.size()));
    std::string out = "xar!";
    putBigEndian(out, size, 2);
    putBigEndian(out, 1, 2);
    // The overrides change only what the header claims; the bytes that follow stay the same.
    putBigEndian(out, tocCompressedLength.value_or(toc.size()), 8);
    putBigEndian(out, tocUncompressedLength.value_or(xml.size()), 8);
    putBigEndian(out, checksumCode.value_or(codeFor(checksum_)), 4);
    out += headerExtra;
    // A larger headerSize is filled up with zeros, 36 of them for 64 without extra bytes. A
    // smaller one cuts nothing off, so the header then claims less than is written.
    out.resize(std::max<size_t>(out.size(), size), '\0');
    return out + toc + tocDigest + heap_;
}

// The counter is shared by all calls in the process, so ids never repeat within an archive, but
// they depend on what was built before. A nested file's XML is made first and has the lower id.
// The name and type go in without escaping, so a caller must pass text that is valid in XML.
std::string fileXml(std::string_view name, std::string_view type, std::string_view extra) {
    static int id = 0;
    return "<file id=\"" + std::to_string(++id) + "\"><name>" + std::string(name) + "</name><type>" +
           std::string(type) + "</type>" + std::string(extra) + "</file>";
}

// Gives directories * (filesEach + 1) entries: 3 directories of 4 files make 15. File names repeat
// from one directory to the next.
std::string manyEntriesXml(int directories, int filesEach) {
    std::string toc;
    for (int dir = 0; dir < directories; ++dir) {
        std::string files;
        for (int file = 0; file < filesEach; ++file)
            files += fileXml("file" + std::to_string(file), "file");
        toc += fileXml("dir" + std::to_string(dir), "directory", files);
    }
    return toc;
}

std::string corruptData(XarWriter &writer, std::string_view content) {
    std::string data = writer.data(content);
    const std::string digest = hexDigest("sha1", content);
    // Zeroes each occurrence, so both checksums change if the bytes are stored as they are. The
    // replaced text no longer matches, which lets the search from the same position move on. The
    // heap stays intact, and a writer with another checksum than sha1 gets its XML back unchanged.
    for (size_t at = data.find(digest); at != std::string::npos; at = data.find(digest, at))
        data.replace(at, digest.size(), std::string(digest.size(), '0'));
    return data;
}

std::string eaXml(std::string_view nameText, std::string_view dataElement) {
    const std::string_view open = "<data>", close = "</data>";
    // Cuts the outer tags off by length without looking at them, so dataElement must be exactly
    // one data element with nothing around it. Its children then stand directly inside ea.
    const std::string_view children = dataElement.substr(open.size(), dataElement.size() - open.size() - close.size());
    return "<ea>" + (nameText.empty() ? std::string() : "<name>" + std::string(nameText) + "</name>") +
           std::string(children) + "</ea>";
}

// Raises only the first length, the stored one: 100 with an extra of 50 becomes 150, while offset,
// size and checksums stay. The element must contain a length.
std::string lengthened(std::string_view dataElement, uint64_t extra) {
    const std::string_view open = "<length>";
    const size_t at = dataElement.find(open) + open.size();
    const size_t end = dataElement.find('<', at);
    const uint64_t length = std::stoull(std::string(dataElement.substr(at, end - at)));
    return std::string(dataElement.substr(0, at)) + std::to_string(length + extra) + std::string(dataElement.substr(end));
}

}  // namespace testing_xar
