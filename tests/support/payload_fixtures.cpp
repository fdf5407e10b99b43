/*
 * Makes inputs for payload tests: a varied directory tree, the cpio bytes of a tree, and an
 * archive that takes long to read. makeSampleTree writes the files and links first and sets the
 * times last, and cpioOfTree then has shell tools archive such a tree as it stands.
 * writeSlowPayloadArchive needs no tree: it puts a lone cpio header in an archive's heap and
 * lengthens the file on disk.
 */
#include "support/payload_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/fixtures.h"
#include "support/xar_writer.h"

namespace testing_payload {

namespace {

void writeFile(const std::filesystem::path &path, const std::string &bytes, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the mode changes. chmod then sets the mode exactly, whatever the umask is.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
}

}  // namespace

void makeSampleTree(const std::filesystem::path &root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "sub/deeper");
    writeFile(root / "a.txt", "hello\n", 0640);
    writeFile(root / "empty", "", 0600);
    std::string binary;
    for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 7 % 251);
    writeFile(root / "sub/deeper/file.bin", binary, 0755);
    writeFile(root / "hard1", "linked data", 0644);
    fs::create_hard_link(root / "hard1", root / "sub/hard2");
    fs::create_symlink("../a.txt", root / "sub/link");
    if (mkfifo((root / "fifo").c_str(), 0604) != 0) throw std::runtime_error("mkfifo");
    chmod((root / "sub").c_str(), 0750);
    // Times deepest first, so that making the next does not move its directory's.
    int64_t when = 1'500'000'000;
    // hard1 is not listed because it shares its inode, and so its time, with sub/hard2. Times are
    // a day apart, the first 1,500,086,400; -h dates the link itself, not its target.
    for (const char *path : {"sub/deeper/file.bin", "sub/deeper", "sub/link", "sub/hard2", "sub", "a.txt", "empty",
                             "fifo", "."}) {
        const std::string command =
            "touch -h -d @" + std::to_string(when += 86'400) + " " + testing_xar::shellQuote((root / path).string());
        if (testing_xar::run(command) != 0) throw std::runtime_error(command);
    }
}

std::string cpioOfTree(const std::filesystem::path &root, const std::string &format) {
    return testing_xar::outputOf("cd " + testing_xar::shellQuote(root.string()) + " && find . | cpio -o --quiet -H " +
                                 format);
}

void writeSlowPayloadArchive(const std::filesystem::path &path) {
    constexpr uint64_t kFileBytes = 6ull << 30;
    char sizeField[16];
    // 6 GiB is 6 * 8^10, so this gives 60000000000, which just fills the 11 octal digits odc has
    // for a size.
    std::snprintf(sizeField, sizeof sizeField, "%011llo", static_cast<unsigned long long>(kFileBytes));
    const std::string cpioHeader = "070707" "000001" "000002" "100644" "000000" "000000" "000001" "000000"
                                   "14000000000" "000004" + std::string(sizeField) + std::string("big", 4);
    const uint64_t size = cpioHeader.size() + kFileBytes;
    testing_xar::XarWriter writer;
    const uint64_t offset = writer.heapBytes(cpioHeader);
    const std::string data = "<data><length>" + std::to_string(size) + "</length><offset>" + std::to_string(offset) +
                             "</offset><size>" + std::to_string(size) +
                             "</size><encoding style=\"application/octet-stream\"/>"
                             "<archived-checksum style=\"sha1\">" + std::string(40, '0') +
                             "</archived-checksum><extracted-checksum style=\"sha1\">" + std::string(40, '0') +
                             "</extracted-checksum></data>";
    const std::string built = writer.build(testing_xar::fileXml("Payload", "file", data));
    std::ofstream(path, std::ios::binary).write(built.data(), static_cast<std::streamsize>(built.size()));
    // build puts the heap last and the heap holds only the header, so the 6 GiB added here read as
    // the entry's data, all zeros.
    std::filesystem::resize_file(path, built.size() - cpioHeader.size() + size);
}

}  // namespace testing_payload
