/*
 * Makes test contents, has bsdtar pack and unpack them through the shell, and reads ranges through
 * an entry reader. The bsdtar helpers throw when the command fails, so a test does not go on with
 * a missing archive.
 */
#include "reader_fixtures.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testing_xar {

std::string variedBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // Blocks of 4096 bytes take turns: noise, a run of one letter, then two of text. With seed
        // 1, block 1 is a run of 'c'.
        switch ((i / 4096) % 4) {
        case 0: bytes[i] = static_cast<char>(random()); break;
        case 1: bytes[i] = static_cast<char>('a' + (i / 4096 + seed) % 26); break;
        default: bytes[i] = "the reader reads at any offset\n"[(i + i / 4096) % 31];
        }
    }
    // The bound keeps the copy inside the string: at size 1030 the stamp at 1024 is left out.
    for (size_t i = 0; i + 8 <= size; i += 1024) std::memcpy(&bytes[i], &i, 8);  // every KiB unique
    return bytes;
}

std::string bsdtarArchive(const TempDir &dir, const std::string &compression,
                          const std::vector<std::pair<std::string, std::string>> &files,
                          const std::string &checksum) {
    const std::filesystem::path tree = dir.path() / ("tree-" + compression);
    std::filesystem::create_directories(tree);
    std::string names;
    for (const auto &[name, bytes] : files) {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before bsdtar runs. Names must be plain, since no subdirectories are made.
        std::ofstream(tree / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        names += " " + shellQuote(name);
    }
    const std::string path = (dir.path() / (compression + ".xar")).string();
    const std::string options = "xar:compression=" + compression + ",xar:checksum=" + checksum;
    if (run("bsdtar --format=xar --options " + options + " -cf " + shellQuote(path) + " -C " +
            shellQuote(tree.string()) + names) != 0)
        throw std::runtime_error("bsdtar failed");
    std::filesystem::remove_all(tree);
    return path;
}

std::string bsdtarExtract(const std::string &archive, const std::string &member) {
    const std::string out = archive + ".out";
    if (run("bsdtar -xOf " + shellQuote(archive) + " " + shellQuote(member) + " > " + shellQuote(out)) != 0)
        throw std::runtime_error("bsdtar -x failed");
    std::string bytes = readFile(out);
    std::filesystem::remove(out);
    return bytes;
}

std::optional<std::string> readAt(xar::EntryReader &reader, uint64_t offset, size_t length) {
    std::string out(length, '\0');
    const int64_t n = reader.read(offset, {reinterpret_cast<uint8_t *>(out.data()), length});
    if (n < 0) return std::nullopt;
    // A short read shortens the answer, so an empty string means zero bytes read and not a
    // failure.
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace testing_xar
