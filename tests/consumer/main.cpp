// Extracts every regular file through the C++ form of the calls, as the index does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xar/xar.h>

// Walks the entries, extracts each one of type "file" whole into memory and prints the sum of
// their sizes; one failed extraction ends the run with status 1.
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    xar_t archive = xar_open(argv[1], 0);
    if (!archive) return 1;
    xar_iter_t iterator = xar_iter_new(archive);
    size_t total = 0;
    for (xar_file_t f = xar_file_first(archive, iterator); f; f = xar_file_next(iterator)) {
        const char *type = nullptr;
        if (xar_prop_get(f, "type", &type) != 0 || !type || std::strcmp(type, "file") != 0) continue;
        char *data = nullptr;
        size_t size = 0;
        // The buffer belongs to the caller, who frees it before the next entry.
        if (xar_extract_tobuffersz(archive, f, &data, &size) != 0) return 1;
        total += size;
        std::free(data);
    }
    xar_iter_free(iterator);
    std::printf("%zu bytes\n", total);
    return xar_close(archive);
}
