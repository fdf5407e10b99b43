#!/usr/bin/env python3
"""Archives for bench/open-entries.sh, straight from Python:
   write-open-entries-archives.py xz-dictionary OUT.xar COUNT DICT_MIB
COUNT entries of 4 MiB and more of text, each in xz with a DICT_MIB dictionary (what only
`xz --lzma2=dict=...` writes), with real SHA-1 checksums. The dictionary, not the data, is
large: the archive stays small, a reader's decoder would not."""
import hashlib
import lzma
import struct
import sys
import zlib


def text(size, seed):
    line = b"".join(b"line %d of entry %d: the quick brown fox jumps over the lazy dog\n" % (i, seed)
                    for i in range(2000))
    return (line * (size // len(line) + 1))[:size]


def write(out, entries):
    heap, files = bytearray(), []
    for i, (name, style, encoded, decoded) in enumerate(entries):
        files.append(
            f'<file id="{i + 1}"><name>{name}</name><type>file</type><mode>0644</mode><data>'
            f'<length>{len(encoded)}</length><offset>{20 + len(heap)}</offset><size>{len(decoded)}</size>'
            f'<encoding style="{style}"/>'
            f'<archived-checksum style="sha1">{hashlib.sha1(encoded).hexdigest()}</archived-checksum>'
            f'<extracted-checksum style="sha1">{hashlib.sha1(decoded).hexdigest()}</extracted-checksum>'
            f'</data></file>')
        heap += encoded
    xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc>'
           '<checksum style="sha1"><offset>0</offset><size>20</size></checksum>' + ''.join(files) +
           '</toc></xar>\n').encode()
    toc = zlib.compress(xml)
    with open(out, 'wb') as f:
        f.write(struct.pack('>4sHHQQI', b'xar!', 28, 1, len(toc), len(xml), 1))
        f.write(toc + hashlib.sha1(toc).digest() + heap)


kind, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
if kind == 'xz-dictionary':
    dictionary = int(sys.argv[4]) << 20
    # preset 0 (a hash-chain match finder) keeps the encoder near 6 times the dictionary
    filters = [{'id': lzma.FILTER_LZMA2, 'preset': 0, 'dict_size': dictionary}]
    entries = []
    for i in range(count):
        decoded = text((4 << 20) + 4096 * i, i)
        entries.append((f'x{i:02d}', 'application/x-xz',
                        lzma.compress(decoded, format=lzma.FORMAT_XZ, filters=filters), decoded))
    write(out, entries)
else:
    sys.exit(f'unknown kind {kind}')
