// Fixtures for the entry reader's tests: contents that every codec has work with, archives
// written by bsdtar, and reads through a reader.
#pragma once

#include <xar/entry_reader.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace testing_xar {

// Text, noise and long runs in turn, no two MiB alike: compresses, but not to nothing.
std::string variedBytes(size_t size, unsigned seed);

// An archive written by bsdtar holding these files, in this compression ("none", "gzip",
// "bzip2", "lzma", "xz"); answers its path.
std::string bsdtarArchive(const TempDir &dir, const std::string &compression,
                          const std::vector<std::pair<std::string, std::string>> &files,
                          const std::string &checksum = "sha1");
// What `bsdtar -xOf` gives for one member.
std::string bsdtarExtract(const std::string &archive, const std::string &member);

// Reads [offset, offset + length) in one call; nullopt when the read answers -1.
std::optional<std::string> readAt(xar::EntryReader &reader, uint64_t offset, size_t length);

}  // namespace testing_xar
