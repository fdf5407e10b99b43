// cpio archives written byte by byte, for what no tool writes: lying sizes and names, bad
// magic, Apple's hard-link placeholders, devices in either encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_payload {

struct CpioEntry {
    std::string name{};  // as archived ("./a/b"); a NUL inside is written as it is
    uint32_t mode = 0100644;
    std::string data{};
    int64_t mtime = 1'600'000'000;
    uint64_t dev = 0, ino = 0, nlink = 1;
    uint64_t rdevMajor = 0, rdevMinor = 0;  // odc: rdevMajor << 24 | rdevMinor, macOS's dev_t
    std::optional<uint64_t> fileSize{};     // a size other than the data's
    std::optional<uint64_t> nameSize{};     // a name size other than the name's and its NUL
};

enum class CpioForm { Odc, Newc, NewcWithChecksum };

// One entry's header, name and data (and newc's padding).
std::string cpioEntry(const CpioEntry &entry, CpioForm form = CpioForm::Odc);
// The entries, then the trailer (unless withTrailer is false).
std::string cpioArchive(const std::vector<CpioEntry> &entries, CpioForm form = CpioForm::Odc,
                        bool withTrailer = true);

}  // namespace testing_payload
