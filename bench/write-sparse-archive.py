#!/usr/bin/env python3
"""write-sparse-archive.py OUT SIZE: a XAR archive with one stored entry, "entry", of SIZE
zero bytes, written as a sparse file so that it takes no room on disk. Its checksums (SHA-1)
are real, so that a reader verifies all SIZE bytes."""
import hashlib
import struct
import sys
import zlib

out, size = sys.argv[1], int(sys.argv[2])
digest = hashlib.sha1()
zeros = bytes(1 << 20)
left = size
while left:
    n = min(left, len(zeros))
    digest.update(zeros[:n])
    left -= n
sha1 = digest.hexdigest()
toc = f"""<?xml version="1.0" encoding="UTF-8"?>
<xar><toc><checksum style="sha1"><offset>0</offset><size>20</size></checksum>
<file id="1"><name>entry</name><type>file</type><mode>0644</mode>
<data><length>{size}</length><offset>20</offset><size>{size}</size>
<encoding style="application/octet-stream"/>
<archived-checksum style="sha1">{sha1}</archived-checksum>
<extracted-checksum style="sha1">{sha1}</extracted-checksum></data></file></toc></xar>
""".encode()
compressed = zlib.compress(toc)
header = struct.pack(">4sHHQQI", b"xar!", 28, 1, len(compressed), len(toc), 1)
with open(out, "wb") as f:
    f.write(header + compressed + hashlib.sha1(compressed).digest())
    f.truncate(f.tell() + size)
