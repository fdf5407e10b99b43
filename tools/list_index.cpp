// Opens an archive, builds its index, and prints the tree the volume will show.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <xar/xar.h>

#include "XARDirectoryStructure.h"

namespace {

char typeLetter(NSFileAttributeType type) {
    switch (type) {
    case NSFileTypeRegular: return '-';
    case NSFileTypeDirectory: return 'd';
    case NSFileTypeCharacterSpecial: return 'c';
    case NSFileTypeBlockSpecial: return 'b';
    case NSFileTypeSocket: return 's';
    case NSFileTypeUnknown: break;
    }
    return '?';
}

// Depth first: prints one row for the item, then recurses into its children, looking each one up
// again by full path. A path the index does not know prints nothing.
void list(const XARDirectoryStructure &index, const std::string &path, int depth) {
    XARDirectoryItem *item = index.getItemAtPath(path);
    if (!item) return;
    const NSFileAttributes &attributes = item->getFileAttributes();
    // The empty string padded to depth * 2 makes the indent, so depth 3 gives six spaces. Absent
    // permissions or size print as 0000 and 0.
    std::printf("%c %04lo %10" PRId64 "  %*s%s\n", typeLetter(attributes.NSFileType),
                attributes.NSFilePosixPermissions.value_or(0), attributes.NSFileSize.value_or(0),
                depth * 2, "", path.c_str());
    std::vector<std::string> names = item->getContentNames();
    std::sort(names.begin(), names.end());
    // The root already ends in a slash: "/" and "a" give "/a", then "/a" and "b" give "/a/b".
    for (const std::string &name : names)
        list(index, path == "/" ? "/" + name : path + "/" + name, depth + 1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    xar_t xar = xar_open(argv[1], 0);
    if (!xar) {
        std::fprintf(stderr, "%s: cannot open %s as a XAR archive\n", argv[0], argv[1]);
        return 1;
    }
    {
        // The inner scope destroys the index before xar_close, which invalidates every entry
        // handle and property text.
        const auto index = XARDirectoryStructure::fromXAR(xar);
        list(*index, "/", 0);
    }
    xar_close(xar);
    return 0;
}
