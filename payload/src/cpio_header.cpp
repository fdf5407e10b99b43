/*
 * Turns the fixed-size header in front of a cpio entry into numbers. A reader names the format
 * from the magic, learns the header's size from it, then hands that many bytes to the parser,
 * which puts each field through one digit reader, so that a single bad digit refuses the whole
 * header. The helpers for padding and device numbers work on the parsed values, and nothing is
 * remembered between calls.
 */
#include "cpio_header.h"

#include <cstring>

namespace payload {

namespace {

// odc: magic dev ino mode uid gid nlink rdev mtime namesize filesize, in octal digits.
constexpr size_t kOdcWidths[] = {6, 6, 6, 6, 6, 6, 6, 11, 6, 11};
// newc: magic ino mode uid gid nlink mtime filesize devmajor devminor rdevmajor rdevminor
// namesize check, eight hex digits each.
constexpr size_t kNewcFields = 13;

// Needs no overflow check: the widest fields here are 11 octal digits (33 bits) and eight hex
// digits (32 bits). Blanks, signs and NULs are refused, not skipped.
std::optional<uint64_t> number(std::span<const uint8_t> digits, unsigned base) {
    uint64_t value = 0;
    for (uint8_t c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        // Catches 8 and 9 in an octal field, which the first branch let through.
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

}  // namespace

std::optional<CpioFormat> cpioFormat(std::span<const uint8_t> magic) {
    if (magic.size() < kCpioMagicSize) return std::nullopt;
    if (std::memcmp(magic.data(), "070707", 6) == 0) return CpioFormat::Odc;
    if (std::memcmp(magic.data(), "070701", 6) == 0) return CpioFormat::Newc;
    if (std::memcmp(magic.data(), "070702", 6) == 0) return CpioFormat::NewcWithChecksum;
    return std::nullopt;
}

size_t cpioHeaderSize(CpioFormat format) { return format == CpioFormat::Odc ? 76 : 110; }

uint64_t cpioPadding(CpioFormat format, uint64_t length) {
    // The outer remainder turns a full 4 into 0: length 113 gives 3, length 112 gives 0.
    return format == CpioFormat::Odc ? 0 : (4 - length % 4) % 4;
}

// The caller must pass at least cpioHeaderSize(format) bytes, since subspan checks nothing. The
// magic is skipped, not compared again.
std::optional<CpioHeader> parseCpioHeader(CpioFormat format, std::span<const uint8_t> bytes) {
    CpioHeader header;
    if (format == CpioFormat::Odc) {
        uint64_t fields[std::size(kOdcWidths)];
        size_t at = kCpioMagicSize;
        for (size_t i = 0; i < std::size(kOdcWidths); ++i) {
            const auto value = number(bytes.subspan(at, kOdcWidths[i]), 8);
            if (!value) return std::nullopt;
            fields[i] = *value;
            at += kOdcWidths[i];
        }
        header.dev = fields[0];
        header.ino = fields[1];
        header.mode = static_cast<uint32_t>(fields[2]);
        header.nlink = fields[5];
        // The writer's dev_t: Apple's is macOS's, a 24-bit minor under an 8-bit major.
        header.rdevMajor = fields[6] >> 24;
        header.rdevMinor = fields[6] & 0xffffff;
        header.mtime = static_cast<int64_t>(fields[7]);
        header.nameSize = fields[8];
        header.fileSize = fields[9];
        return header;
    }
    uint64_t fields[kNewcFields];
    for (size_t i = 0; i < kNewcFields; ++i) {
        // Field i starts at 6 + 8 * i, so the thirteenth ends at byte 110, the header's end.
        const auto value = number(bytes.subspan(kCpioMagicSize + 8 * i, 8), 16);
        if (!value) return std::nullopt;
        fields[i] = *value;
    }
    header.ino = fields[0];
    header.mode = static_cast<uint32_t>(fields[1]);
    header.nlink = fields[4];
    header.mtime = static_cast<int64_t>(fields[5]);
    header.fileSize = fields[6];
    header.dev = fields[7] << 32 | fields[8];
    header.rdevMajor = fields[9];
    header.rdevMinor = fields[10];
    header.nameSize = fields[11];
    header.checksum = static_cast<uint32_t>(fields[12]);
    return header;
}

std::optional<uint32_t> linuxDeviceNumber(uint64_t major, uint64_t minor) {
    if (major > 0xfff || minor > 0xfffff) return std::nullopt;
    // The minor is split around the major: its low 8 bits stay at the bottom, the major takes bits
    // 8 to 19, and the minor's upper 12 bits move to 20 to 31. Major 8, minor 0x101 gives 0x01 |
    // 0x800 | 0x100000 = 0x100801.
    return static_cast<uint32_t>((minor & 0xff) | major << 8 | (minor & ~uint64_t{0xff}) << 12);
}

}  // namespace payload
