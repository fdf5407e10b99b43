// The archive index on any bytes: the whole XARDirectoryStructure, and every item's names,
// attributes, type and size, looked up again by path.
#include <xar/xar.h>

#include "XARDirectoryStructure.h"
#include "archive_bytes.h"

namespace {

void visit(const XARDirectoryStructure &index, const std::string &path, int depth) {
    XARDirectoryItem *item = index.getItemAtPath(path);
    if (!item || depth > 300) return;
    (void)item->fileType();
    (void)item->fileSize();
    (void)item->getPath();
    const NSFileAttributes &attributes = item->getFileAttributes();
    (void)attributes;
    for (const std::string &name : item->getContentNames())
        visit(index, path == "/" ? "/" + name : path + "/" + name, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ArchiveBytes bytes(data, size);
    if (!bytes.ok()) return 0;
    xar_t archive = xar_open(bytes.path(), 0);
    if (!archive) return 0;
    if (const auto index = XARDirectoryStructure::fromXAR(archive)) visit(*index, "/", 0);
    xar_close(archive);
    return 0;
}
