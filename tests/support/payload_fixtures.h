// Small trees on disk and the cpio archives Debian's cpio makes of them, for the payload
// reader's tests.
#pragma once

#include <filesystem>
#include <string>

namespace testing_payload {

// Under root: files (one empty), nested directories, a symbolic link, a hard-link pair and a
// fifo, each with its own mode and modification time.
void makeSampleTree(const std::filesystem::path &root);
// `find . | cpio -o -H format` run in root ("odc", "newc", "crc"): every entry named "./...",
// the root itself ".".
std::string cpioOfTree(const std::filesystem::path &root, const std::string &format);

// An archive at path whose stored Payload is one file of 6 GiB of zeros in odc (a sparse
// file), recorded with a checksum it does not have: seconds of reading and checksumming
// before its index would fail.
void writeSlowPayloadArchive(const std::filesystem::path &path);

}  // namespace testing_payload
