// Feeds the cpio tree builder one name repeated, a cpio newc stream made as it is fed (so
// that no fixture of a gigabyte is written), then reports the process's peak memory:
//   pelto-payload-memory KIND COUNT    prints "tree NODES PEAK_KIB" or "refused WHY"
// KIND: links (symbolic links of 4,000-byte texts), hardlinks (files of 4,000 bytes, each
// a hard link of an inode of its own), directories (a directory of 16 links, then a file
// over it).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

#include "payload_tree.h"

namespace {

std::string entry(const std::string &name, uint32_t mode, const std::string &data, uint32_t ino = 1,
                  uint32_t nlink = 1) {
    const std::string withNul = name + '\0';
    char fields[13 * 8 + 1];
    const uint32_t values[13] = {ino, mode, 0, 0, nlink, 1'700'000'000, static_cast<uint32_t>(data.size()), 0, 0, 0,
                                 0, static_cast<uint32_t>(withNul.size()), 0};
    for (int i = 0; i < 13; ++i) std::snprintf(fields + 8 * i, 9, "%08X", values[i]);
    std::string out = "070701" + std::string(fields, 13 * 8) + withNul;
    out.append((4 - out.size() % 4) % 4, '\0');
    out += data;
    out.append((4 - data.size() % 4) % 4, '\0');
    return out;
}

long peakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s links|hardlinks|directories COUNT\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const long count = std::atol(argv[2]);
    const std::string text(4000, 't');
    payload::TreeBuilder builder;
    auto feed = [&](const std::string &bytes) {
        return builder.feed({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
    };
    bool fed = true;
    for (long i = 0; fed && i < count; ++i) {
        if (kind == "links") {
            fed = feed(entry("same", 0120777, text));
        } else if (kind == "hardlinks") {
            fed = feed(entry("same", 0100644, text, static_cast<uint32_t>(i + 1), 2));
        } else if (kind == "directories") {
            std::string bytes = entry("same", 040755, "");
            for (int j = 0; j < 16; ++j) bytes += entry("same/link" + std::to_string(j), 0120777, text);
            fed = feed(bytes + entry("same", 0100644, "a file now"));
        } else {
            std::fprintf(stderr, "no such kind: %s\n", kind.c_str());
            return 2;
        }
    }
    if (fed) fed = feed(entry("TRAILER!!!", 0, "", 0));
    const auto tree = fed ? builder.finish() : nullptr;
    if (!tree) {
        std::printf("refused %s\n", builder.why().c_str());
        return 0;
    }
    std::printf("tree %zu %ld\n", tree->nodeCount(), peakKiB());
    return 0;
}
