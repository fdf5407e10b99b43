#!/usr/bin/env python3
"""Writes a XAR archive of one entry whose bytes were encoded by another tool (xz in blocks,
which bsdtar does not write), beside a small file:
    write-encoded-archive.py OUT.xar NAME ENCODED DECODED STYLE
ENCODED goes into the heap as it is, as encoding STYLE (application/x-xz, ...); DECODED is
what it decodes to, for the size and the extracted SHA-1."""
import hashlib
import os
import struct
import sys
import zlib
from xml.sax.saxutils import escape

out, name, encoded, decoded, style = sys.argv[1:6]
small = b'a small file beside the large one\n'


def sha1_of(path):
    digest = hashlib.sha1()
    with open(path, 'rb') as f:
        while block := f.read(8 << 20):
            digest.update(block)
    return digest.hexdigest()


def data(offset, length, size, style, archived, extracted):
    return (f'<data><offset>{offset}</offset><size>{size}</size><length>{length}</length>'
            f'<encoding style="{style}"/>'
            f'<archived-checksum style="sha1">{archived}</archived-checksum>'
            f'<extracted-checksum style="sha1">{extracted}</extracted-checksum></data>')


length = os.path.getsize(encoded)
small_sha1 = hashlib.sha1(small).hexdigest()
entry = data(20, length, os.path.getsize(decoded), style, sha1_of(encoded), sha1_of(decoded))
beside = data(20 + length, len(small), len(small), 'application/octet-stream', small_sha1, small_sha1)
xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc>'
       '<checksum style="sha1"><offset>0</offset><size>20</size></checksum>'
       f'<file id="1"><name>{escape(name)}</name><type>file</type><mode>0644</mode>{entry}</file>'
       f'<file id="2"><name>small</name><type>file</type><mode>0644</mode>{beside}</file>'
       '</toc></xar>\n').encode()
toc = zlib.compress(xml, 6)
with open(out, 'wb') as f:
    # magic, header size, version, compressed and uncompressed TOC lengths, sha1
    f.write(struct.pack('>4sHHQQI', b'xar!', 28, 1, len(toc), len(xml), 1))
    f.write(toc)
    f.write(hashlib.sha1(toc).digest())
    f.flush()
    with open(encoded, 'rb') as src:
        left = length
        while left > 0:
            left -= os.copy_file_range(src.fileno(), f.fileno(), left)
    f.write(small)
