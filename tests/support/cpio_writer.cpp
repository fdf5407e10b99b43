/*
 * Builds cpio archives in memory as strings, with header sizes that may disagree with the bytes
 * after them. Sizes come from the entry's own name and data unless the caller overrides them, then
 * the header is printed as octal or hex digits, followed by name and data. An archive is such
 * entries joined, each built in a string of its own.
 */
#include "support/cpio_writer.h"

#include <cstdio>

namespace testing_payload {

namespace {

// Zero-filled ASCII digits: 0100644 gives "100644" in six octal digits and "000081a4" in eight hex
// ones.
std::string field(uint64_t value, int width, bool hex) {
    char text[32];
    std::snprintf(text, sizeof text, hex ? "%0*llx" : "%0*llo", width, static_cast<unsigned long long>(value));
    return text;
}

// Adds nothing when the length since from is already a multiple of 4.
void pad(std::string &out, size_t from) {
    while ((out.size() - from) % 4) out += '\0';
}

// The name and its NUL, cut or filled with NULs to the size the header gives.
std::string nameField(const CpioEntry &entry, uint64_t nameSize) {
    std::string name = entry.name + '\0';
    // Works both ways: "abcd" with size 3 becomes "abc" without its NUL, with size 7 it gains two
    // more NULs.
    name.resize(nameSize, '\0');
    return name;
}

}  // namespace

std::string cpioEntry(const CpioEntry &entry, CpioForm form) {
    const uint64_t nameSize = entry.nameSize.value_or(entry.name.size() + 1);
    const uint64_t fileSize = entry.fileSize.value_or(entry.data.size());
    std::string out;
    if (form == CpioForm::Odc) {
        out = "070707" + field(entry.dev, 6, false) + field(entry.ino, 6, false) + field(entry.mode, 6, false) +
              field(0, 6, false) + field(0, 6, false) + field(entry.nlink, 6, false) +
              field(entry.rdevMajor << 24 | entry.rdevMinor, 6, false) +
              field(static_cast<uint64_t>(entry.mtime), 11, false) + field(nameSize, 6, false) +
              field(fileSize, 11, false);
        out += nameField(entry, nameSize);
        out += entry.data;
        return out;
    }
    // Bytes are added as unsigned, wrapping at 32 bits; plain newc leaves the field 0.
    uint32_t sum = 0;
    if (form == CpioForm::NewcWithChecksum)
        for (unsigned char c : entry.data) sum += c;
    out = (form == CpioForm::Newc ? "070701" : "070702") + field(entry.ino, 8, true) + field(entry.mode, 8, true) +
          field(0, 8, true) + field(0, 8, true) + field(entry.nlink, 8, true) +
          field(static_cast<uint64_t>(entry.mtime), 8, true) + field(fileSize, 8, true) +
          field(entry.dev >> 32, 8, true) + field(entry.dev & 0xffffffff, 8, true) + field(entry.rdevMajor, 8, true) +
          field(entry.rdevMinor, 8, true) + field(nameSize, 8, true) + field(sum, 8, true);
    out += nameField(entry, nameSize);
    // The header is 110 bytes, so "ab" and its NUL reach 113 and three NULs follow.
    pad(out, 0);
    const size_t dataStart = out.size();
    out += entry.data;
    // Padding follows the bytes really written, not fileSize.
    pad(out, dataStart);
    return out;
}

std::string cpioArchive(const std::vector<CpioEntry> &entries, CpioForm form, bool withTrailer) {
    std::string out;
    for (const CpioEntry &entry : entries) out += cpioEntry(entry, form);
    if (withTrailer) out += cpioEntry({.name = "TRAILER!!!", .mode = 0, .mtime = 0}, form);
    return out;
}

}  // namespace testing_payload
