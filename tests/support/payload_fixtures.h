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

}  // namespace testing_payload
