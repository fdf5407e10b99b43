// Opens an archive, builds its index and asks every item for its names and attributes, as
// a volume listed whole does, then reports the process's peak resident memory:
//   pelto-index-memory ARCHIVE   prints "opened ENTRIES PEAK_KIB" or "refused PEAK_KIB"
#include <cstdio>
#include <fstream>
#include <string>

#include <xar/xar.h>

#include "XARDirectoryStructure.h"

namespace {

long visit(const XARDirectoryStructure &index, const std::string &path) {
    XARDirectoryItem *item = index.getItemAtPath(path);
    if (!item) return 0;
    (void)item->getFileAttributes();
    long items = 1;
    for (const std::string &name : item->getContentNames())
        items += visit(index, path == "/" ? "/" + name : path + "/" + name);
    return items;
}

// The peak of this program's own memory: getrusage's ru_maxrss would also count the
// memory of the process that started it, when that one shared its memory until the exec.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    xar_t xar = xar_open(argv[1], 0);
    if (!xar) {
        std::printf("refused %ld\n", peakKiB());
        return 0;
    }
    long items = 0;
    {
        const auto index = XARDirectoryStructure::fromXAR(xar);
        items = visit(*index, "/") - 1;  // not the root
        std::printf("opened %ld %ld\n", items, peakKiB());
    }
    xar_close(xar);
    return 0;
}
