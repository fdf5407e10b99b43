/* Lists an archive's paths through the C calls, then streams every regular file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xar/xar.h>

/* Walks the entries once, printing each path and, for an entry of type "file", streaming its
   content before moving on. The exit status is 2 for wrong arguments, 1 when opening or streaming
   fails, and otherwise what xar_close returns. */
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    xar_t archive = xar_open(argv[1], 0);
    if (!archive) return 1;
    xar_iter_t iterator = xar_iter_new();
    unsigned long long streamed = 0;
    for (xar_file_t f = xar_file_first(archive, iterator); f; f = xar_file_next(iterator)) {
        char *path = xar_get_path(f);
        puts(path ? path : "?");
        free(path);
        const char *type = NULL;
        if (xar_prop_get(f, "type", &type) != 0 || !type || strcmp(type, "file") != 0) continue;
        char buffer[4096];
        xar_stream stream;
        if (xar_extract_tostream_init(archive, f, &stream) != XAR_STREAM_OK) return 1;
        int32_t rc;
        do {
            /* The same buffer is offered afresh each round, as the bytes are counted and not kept. */
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            rc = xar_extract_tostream(&stream);
        } while (rc == XAR_STREAM_OK);
        streamed += stream.total_out;
        /* The stream is ended before rc is judged, so a failed read releases it too. */
        if (xar_extract_tostream_end(&stream) != XAR_STREAM_OK || rc != XAR_STREAM_END) return 1;
    }
    xar_iter_free(iterator);
    printf("%llu bytes streamed\n", streamed);
    return xar_close(archive);
}
