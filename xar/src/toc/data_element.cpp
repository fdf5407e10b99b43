/*
 * Turns a data element of the TOC into a DataElement with parsed numbers, a range that fits the
 * heap and a known encoding. readDataElement has prepareCheck set up the archived and extracted
 * checksums. Once a digest has been fed its bytes, passes finishes it and compares the result with
 * the expected hex.
 */
#include "toc/data_element.h"

#include <cstring>

#include "codec/decoder.h"

namespace xar {

// A missing element or the style none leaves digest empty, which passes takes as a match. hex
// points at text held by the TOC, so a Check must not outlive the archive.
bool prepareCheck(const Toc &toc, const PropRun &run, int element, Check &check) {
    if (element < 0) return true;
    const char *style = toc.textOf(run, run.child(element, Toc::kStyle | kAttributeFlag));
    if (!style) return false;
    if (std::strcmp(style, "none") == 0) return true;
    check.digest = Digest::byName(style);
    check.hex = toc.textOf(run, element);
    return check.digest && check.hex;
}

bool passes(Check &check) { return !check.digest || hexEquals(check.hex, check.digest->finish()); }

std::optional<DataElement> readDataElement(const Archive &archive, const xar_file_entry &entry,
                                           int element, std::string &why) {
    const Toc &toc = archive.toc;
    const PropRun &run = entry.props;
    DataElement data;
    const char *sizeText = element < 0 ? nullptr : toc.textOf(run, run.child(element, Toc::kSize));
    if (!sizeText) {
        // A regular file (or a hard link's original) without data is empty.
        const char *type = toc.textOf(run, run.child(-1, Toc::kType));
        // The defaults describe the empty file: size 0, raw, no checksums.
        if (type && (std::strcmp(type, "file") == 0 || std::strcmp(type, "hardlink") == 0)) return data;
        why = "the entry has no data";
        return std::nullopt;
    }
    const auto size = parseDecimal(sizeText);
    const auto offset = parseDecimal(toc.textOf(run, run.child(element, Toc::kOffset)));
    const auto length = parseDecimal(toc.textOf(run, run.child(element, Toc::kLength)));
    if (!size || !offset || !length) {
        why = "the data's size, offset or length is not a plain number";
        return std::nullopt;
    }
    const uint64_t heapSize = archive.fileSize - archive.heapStart;
    // Length is held against what offset leaves, so no sum can overflow: in a heap of 100 bytes,
    // offset 90 with length 20 fails, as 20 > 10.
    if (*offset > heapSize || *length > heapSize - *offset) {
        why = "the data lies outside the archive";
        return std::nullopt;
    }
    data.size = *size;
    data.offset = *offset;
    data.length = *length;

    const int encoding = run.child(element, Toc::kEncoding);
    const char *style =
        encoding < 0 ? nullptr : toc.textOf(run, run.child(encoding, Toc::kStyle | kAttributeFlag));
    // An encoding element without a style counts as no encoding.
    data.style = style ? style : "";
    if (!Decoder::forStyle(data.style)) {
        why = "unknown encoding " + data.style;
        return std::nullopt;
    }
    data.raw = data.style.empty() || data.style == "application/octet-stream";
    // Raw bytes are read as they lie, so the encoded and decoded counts must agree.
    if (data.raw && data.length != data.size) {
        why = "stored data whose length differs from its size";
        return std::nullopt;
    }
    if (!prepareCheck(toc, run, run.child(element, Toc::kArchivedChecksum), data.archived) ||
        !prepareCheck(toc, run, run.child(element, Toc::kExtractedChecksum), data.extracted)) {
        why = "a checksum of an unknown kind";
        return std::nullopt;
    }
    return data;
}

}  // namespace xar
