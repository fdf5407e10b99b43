// The XAR reader on any bytes: open, every entry's path and the properties the index reads,
// its hard-link original, and every entry's extraction and its extended attributes'.
#include <cstdlib>

#include <xar/xar.h>

#include "archive_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ArchiveBytes bytes(data, size);
    if (!bytes.ok()) return 0;
    xar_t archive = xar_open(bytes.path(), 0);
    if (!archive) return 0;
    xar_iter_t iterator = xar_iter_new();
    for (xar_file_t entry = xar_file_first(archive, iterator); entry; entry = xar_file_next(iterator)) {
        std::free(xar_get_path(entry));
        for (const char *key : {"name", "type", "mode", "data/size", "mtime", "data/offset", "data/encoding", "link",
                                "device/major", "device/minor"}) {
            const char *value = nullptr;
            xar_prop_get(entry, key, &value);
        }
        char *buffer = nullptr;
        size_t length = 0;
        if (xar_extract_tobuffersz(archive, entry, &buffer, &length) == 0) std::free(buffer);
        (void)xar_hardlink_original(archive, entry);
        for (uint32_t i = 0; xar_ea_name(entry, i); ++i) {
            buffer = nullptr;
            if (xar_ea_extract_tobuffersz(archive, entry, i, &buffer, &length) == 0) std::free(buffer);
        }
    }
    xar_iter_free(iterator);
    xar_close(archive);
    return 0;
}
