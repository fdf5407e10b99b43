/* Reading XAR archives: the libxar calls pelto needs, with libxar's C signatures.
 *
 * Behaviour worth knowing, where this reader chooses or differs from libxar:
 * - xar_open verifies the table of contents (its checksum, and that the header's checksum
 *   kind agrees with the TOC's) and answers NULL for anything it cannot trust.
 * - It also answers NULL, as soon as it has read that far and without inflating the rest,
 *   for what no real archive holds: an entry's name longer than 1024 bytes (the most FUSE
 *   passes on; a macOS name of 255 UTF-16 units takes at most 765), an element of an entry
 *   or of the TOC, a text, a comment or other markup longer than 10,000,000 bytes (where
 *   libxml2, libxar's parser, stops too), more than 65,536 elements, attributes and CDATA
 *   sections inside one element of an entry, nesting deeper than 256, an inflated TOC
 *   past 1 GiB.
 * - Memory: opening an archive, and then an index that keeps every entry's path and name
 *   and a few hundred bytes beside, needs at most about 1.5 times the inflated TOC plus
 *   64 MiB. For that xar_open counts, as it reads, what the TOC costs: what the reader
 *   keeps, and per entry 512 bytes, its name three times and its path twice. A TOC that
 *   costs more than 1.5 bytes per byte of its XML, beyond 32 MiB, is refused.
 * - Iteration is depth first, a directory before the entries inside it, and every level,
 *   the top level included, comes in document order (libxar reverses the top level).
 *   xar_file_next keeps answering NULL once the entries are exhausted.
 * - xar_prop_get answers 0 (found) or -1 (not found); of duplicate elements the last one in
 *   the document wins. On -1 the value pointer is left as it was. Texts stay valid and
 *   unchanged until xar_close.
 * - xar_get_path answers NULL when the entry or one of its directories has no name.
 * - Extraction checks both the archived and the extracted checksum, requires the decoded
 *   length to equal "data/size" exactly, and never hands out a block on failure (the buffer
 *   pointer is then left as it was). Extractions read with pread and share no state, so
 *   several threads may extract from one archive at once.
 * - Hard links: extracting a member of a hard-link set that is not its original extracts the
 *   original's data (libxar answers -1 for it); see xar_hardlink_original. A member whose
 *   original is missing still fails.
 * - Streams (xar_extract_tostream_*) deliver an entry's data in order, in whatever pieces
 *   the caller's buffer takes, in bounded memory whatever the entry's size: they read
 *   through the entry's shared reader (xar/entry_reader.h), so streams and readers of one
 *   entry share its decoders. Both checksums and the decoded length are checked as the
 *   bytes pass: the call that would deliver the last bytes answers XAR_STREAM_ERR when
 *   one of them fails (at the latest; bad data may fail sooner), XAR_STREAM_END when all
 *   is well; every call after an error answers XAR_STREAM_ERR, and after the end
 *   XAR_STREAM_END.
 *   An entry found corrupt before does not open (init answers XAR_STREAM_ERR), as does
 *   one without data other than an empty regular file. total_in counts the heap bytes
 *   read in order. A stream may be ended early; each must be ended before xar_close.
 */
#ifndef XAR_XAR_H
#define XAR_XAR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct xar_archive *xar_t;
typedef const struct xar_file_entry *xar_file_t;
typedef const struct xar_iterator *xar_iter_t;

/* Opens the archive at path for reading (flags 0). NULL on any failure. */
xar_t xar_open(const char *path, int32_t flags);
/* Closes the archive; every entry handle and property text of it becomes invalid. */
int xar_close(xar_t archive);

/* A new iterator, or NULL when out of memory. */
xar_iter_t xar_iter_new(void);
void xar_iter_free(xar_iter_t iterator);
/* The first entry of the archive, binding the iterator to it; NULL for no entries. */
xar_file_t xar_file_first(xar_t archive, xar_iter_t iterator);
/* The entry after the one last given; NULL at the end and forever after. */
xar_file_t xar_file_next(xar_iter_t iterator);

/* The entry's path from the archive root ("dir/file"), malloc'd: the caller frees it. */
char *xar_get_path(xar_file_t entry);
/* Looks up a property by key ("name", "data/size"): 0 and *value set when found, -1 if not.
 * *value may be NULL when the element holds no text. */
int32_t xar_prop_get(xar_file_t entry, const char *key, const char **value);
/* An attribute of the property at key ("data/archived-checksum"): its text, or NULL when
 * either is absent. The reader keeps only the "style" attributes (of encodings and
 * checksums); any other key answers NULL. */
const char *xar_attr_get(xar_file_t entry, const char *key, const char *attribute);

/* Extracts the entry's whole data into a new malloc'd block (the caller frees it): 0 on
 * success, -1 on failure. A regular file without data succeeds with size 0 and leaves
 * *buffer untouched. */
int32_t xar_extract_tobuffer(xar_t archive, xar_file_t entry, char **buffer);
int32_t xar_extract_tobuffersz(xar_t archive, xar_file_t entry, char **buffer, size_t *size);

/* Beside libxar's calls. The entry whose data the entry reads: for a hard link typed
 * <type link="ID">hardlink</type>, the set's original (the first entry marked link="original"
 * whose <file id> is ID), or NULL when there is none; the entry itself for every other entry,
 * the original included. A link never leads to another link. */
xar_file_t xar_hardlink_original(xar_t archive, xar_file_t entry);

/* Beside libxar's calls. The hard-link set whose data the entry reads: in *members how many
 * entries read it (its original and every link that finds the original), in *number a
 * number of the set's own (1, 2, ... in the order of the originals in the TOC), the same
 * for each of them; 1 and 0 for an entry in no set of more than one (no link, an original
 * nothing links to, a link whose original is missing). 0 on success, -1 on failure. Safe
 * from several threads at once. */
int32_t xar_hardlink_set(xar_t archive, xar_file_t entry, uint32_t *number, uint32_t *members);

/* Beside libxar's calls. 1 when the archive's file is no longer as xar_open found it (one
 * fstat of the descriptor it reads: its size, modification or change time differ, for it
 * was written, cut, renamed or replaced, had its mode changed, or cannot be looked at),
 * 0 while it is. Its TOC describes the file as it was, so a reader that must never hand
 * out other bytes asks after reading. Safe from any thread. */
int32_t xar_archive_changed(xar_t archive);

/* An extraction in pieces: the caller sets next_out and avail_out before each call, and
 * each call fills what it can, advancing next_out, avail_out, total_in and total_out. */
typedef struct {
    char *next_out;
    unsigned int avail_out;
    unsigned long long total_in;
    unsigned long long total_out;
    void *state;
} xar_stream;

#define XAR_STREAM_OK 0
#define XAR_STREAM_END 1
#define XAR_STREAM_ERR -1

/* Starts extracting the entry into stream: XAR_STREAM_OK, or XAR_STREAM_ERR. */
int32_t xar_extract_tostream_init(xar_t archive, xar_file_t entry, xar_stream *stream);
/* Fills the output: XAR_STREAM_OK with more to come, XAR_STREAM_END once all is delivered
 * and checked, XAR_STREAM_ERR on any failure. */
int32_t xar_extract_tostream(xar_stream *stream);
/* Frees the stream's state: XAR_STREAM_OK, or XAR_STREAM_ERR for a stream not started. */
int32_t xar_extract_tostream_end(xar_stream *stream);

/* Beside libxar's calls. Extended attributes, the entry's <ea> elements in document order
 * (a hard link's are its own, not its original's): the name of the index-th one, base64
 * decoded like entry names, "" for one without a name, NULL past the last; valid until
 * xar_close. */
const char *xar_ea_name(xar_file_t entry, uint32_t index);

/* Beside libxar's calls. 1 when some entry of the archive has an <ea> element, 0 when none
 * has (or for no archive). One pass over the entries, none for an archive in which no
 * element is named "ea". */
int32_t xar_ea_present(xar_t archive);
/* Extracts the index-th one's value as xar_extract_tobuffersz extracts data (decoded, both
 * checksums checked, a new malloc'd block). One without a size holds nothing: 0 with size 0,
 * *buffer untouched. -1 past the last. */
int32_t xar_ea_extract_tobuffersz(xar_t archive, xar_file_t entry, uint32_t index, char **buffer, size_t *size);

#ifdef __cplusplus
} /* extern "C" */

/* libxar's iterator belongs to no archive; this form lets callers name the archive anyway. */
inline xar_iter_t xar_iter_new(xar_t) { return xar_iter_new(); }
#endif

#endif /* XAR_XAR_H */
