// One cpio header, odc (76 bytes of octal) or newc (110 bytes of hex), read into numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace payload {

enum class CpioFormat : uint8_t { Odc, Newc, NewcWithChecksum };

inline constexpr size_t kCpioMagicSize = 6;
inline constexpr size_t kCpioLongestHeader = 110;

// The format the first kCpioMagicSize bytes name; none for anything else.
std::optional<CpioFormat> cpioFormat(std::span<const uint8_t> magic);
size_t cpioHeaderSize(CpioFormat format);
// newc pads header+name and data to 4 bytes; odc does not pad.
uint64_t cpioPadding(CpioFormat format, uint64_t length);

struct CpioHeader {
    uint64_t dev = 0;  // newc: major << 32 | minor, only ever compared
    uint64_t ino = 0;
    uint32_t mode = 0;
    uint64_t nlink = 0;
    int64_t mtime = 0;
    uint64_t nameSize = 0;  // with its NUL
    uint64_t fileSize = 0;
    uint64_t rdevMajor = 0, rdevMinor = 0;
    uint32_t checksum = 0;  // newc with checksum: the sum of the data's bytes
};

// The header's fields from its cpioHeaderSize(format) bytes; none when a field holds a digit
// its base has no place for.
std::optional<CpioHeader> parseCpioHeader(CpioFormat format, std::span<const uint8_t> bytes);

// The kinds of file a header's mode names (its S_IFMT bits), as POSIX and Linux number them.
inline constexpr uint32_t kModeTypeMask = 0170000;
inline constexpr uint32_t kModeRegular = 0100000, kModeDirectory = 0040000, kModeSymbolicLink = 0120000,
                          kModeFifo = 0010000, kModeCharacterDevice = 0020000, kModeBlockDevice = 0060000,
                          kModeSocket = 0140000;
inline constexpr uint32_t kModePermissions = 07777;

// A device number as Linux's st_rdev holds it (the 32-bit makedev form); none when Linux
// cannot hold it (a major past 4095, a minor past 0xFFFFF).
std::optional<uint32_t> linuxDeviceNumber(uint64_t major, uint64_t minor);

}  // namespace payload
