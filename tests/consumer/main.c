/* Lists an archive's paths through the C calls. */
#include <stdio.h>
#include <stdlib.h>
#include <xar/xar.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    xar_t archive = xar_open(argv[1], 0);
    if (!archive) return 1;
    xar_iter_t iterator = xar_iter_new();
    for (xar_file_t f = xar_file_first(archive, iterator); f; f = xar_file_next(iterator)) {
        char *path = xar_get_path(f);
        puts(path ? path : "?");
        free(path);
    }
    xar_iter_free(iterator);
    return xar_close(archive);
}
