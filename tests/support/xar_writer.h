// Writes XAR archives for tests: what no tool writes (any TOC XML, any header, broken
// checksums), laid out the way libxar and bsdtar lay them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_xar {

// XzBlocks: x-xz in blocks of 1 MiB, as multithreaded encoders write it.
enum class Encoding { Raw, Gzip, Bzip2, Xz, XzBlocks };

// Compressed TOCs that are not the plain zlib stream a TOC must be.
enum class ZlibFlaw { WrongAdler32, PresetDictionary, ReachesBeforeTheStart, Gzip, RawDeflate };

class XarWriter {
public:
    // checksum: the TOC and per-file checksum kind: "none", "sha1", "md5", "sha256", "sha512".
    explicit XarWriter(std::string checksum = "sha1");

    // Appends content to the heap, encoded; answers the <data> element that describes it.
    std::string data(std::string_view content, Encoding encoding = Encoding::Raw);
    // The same for bytes encoded elsewhere (by a tool, or damaged on purpose) in this style.
    std::string encodedData(std::string_view content, std::string_view encoded, std::string_view style);
    // Appends raw bytes to the heap and answers their heap offset.
    uint64_t heapBytes(std::string_view bytes);
    // Flips the bits of count heap bytes from offset on (those that exist).
    void damageHeap(uint64_t offset, size_t count);

    // The archive whose <toc> holds these elements (after the <checksum> element).
    std::string build(std::string_view tocContent) const;
    // The archive with exactly this TOC XML document.
    std::string buildDocument(std::string_view xml) const;

    // Header and checksum overrides, for hostile archives.
    std::optional<uint16_t> headerSize;
    std::optional<uint32_t> checksumCode;
    std::optional<uint64_t> tocCompressedLength;
    std::optional<uint64_t> tocUncompressedLength;
    std::string headerExtra;            // bytes after the 28-byte header (within headerSize)
    std::string tocCompressedSuffix;    // bytes appended to the compressed TOC
    std::optional<std::string> tocCompressed;  // replaces the compressed TOC entirely
    std::optional<ZlibFlaw> tocFlaw;           // the TOC compressed with this flaw
    bool corruptTocDigest = false;

private:
    std::string checksum_;
    size_t digestSize_;
    std::string heap_;
};

// A file element: <file id=...><name>name</name><type>type</type>extra</file>.
std::string fileXml(std::string_view name, std::string_view type, std::string_view extra = "");
// Directories dir0... of files file0... each, empty: a large index from a small archive.
std::string manyEntriesXml(int directories, int filesEach);

std::string compressZlib(std::string_view bytes);
// Base64 as writers encode the names that are not Latin-1.
std::string base64(std::string_view bytes);
std::string compressZlib(std::string_view bytes, ZlibFlaw flaw);
// The zlib stream of the pieces one after the other, each repeated so many times: every
// distinct piece is compressed once, so that a TOC of a gigabyte is written in milliseconds.
struct Repeated {
    std::string bytes;
    uint64_t times = 1;
};
std::string compressZlibRepeated(const std::vector<Repeated> &pieces);
std::string hexDigest(std::string_view algorithm, std::string_view bytes);
// A raw, sha1-checked <data> element for content whose recorded checksums are all zeros,
// so that its extraction fails.
std::string corruptData(XarWriter &writer, std::string_view content);

// An <ea> element: the children of a <data> element (as data() answers it) under a <name>
// holding nameText ("" for none).
std::string eaXml(std::string_view nameText, std::string_view dataElement);
// The <data> element with its <length> grown by extra: the heap bytes written after it count
// as its data too.
std::string lengthened(std::string_view dataElement, uint64_t extra);

}  // namespace testing_xar
