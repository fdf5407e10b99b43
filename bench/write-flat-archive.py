#!/usr/bin/env python3
"""Writes a XAR archive whose TOC holds COUNT empty files at its top level, straight from
Python (bsdtar would need COUNT files on disk):   write-flat-archive.py OUT.xar COUNT"""
import hashlib
import struct
import sys
import zlib

out, count = sys.argv[1], int(sys.argv[2])
parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc>'
         '<checksum style="sha1"><offset>0</offset><size>20</size></checksum>']
parts.extend(f'<file id="{i + 1}"><name>f{i}</name><type>file</type></file>' for i in range(count))
parts.append('</toc></xar>\n')
xml = ''.join(parts).encode()
toc = zlib.compress(xml, 1)
with open(out, 'wb') as f:
    # magic, header size, version, compressed and uncompressed TOC lengths, sha1
    f.write(struct.pack('>4sHHQQI', b'xar!', 28, 1, len(toc), len(xml), 1))
    f.write(toc)
    f.write(hashlib.sha1(toc).digest())  # the TOC checksum, at heap offset 0
