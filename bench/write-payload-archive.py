#!/usr/bin/env python3
"""Writes a XAR archive of stored entries (no XAR encoding), as installers hold their
payloads:   write-payload-archive.py OUT.xar PATH=SOURCE...

Each PATH (slashes make folders) gets SOURCE's bytes, copied into the heap in the kernel;
its archived and extracted SHA-1 are the same, since stored bytes are what they decode to."""
import hashlib
import os
import struct
import sys
import zlib
from xml.sax.saxutils import escape

out, pairs = sys.argv[1], [arg.split('=', 1) for arg in sys.argv[2:]]


def sha1_of(path):
    digest = hashlib.sha1()
    with open(path, 'rb') as f:
        while block := f.read(8 << 20):
            digest.update(block)
    return digest.hexdigest()


tree = {}  # name -> subtree (a folder) or source path (a file)
for path, source in pairs:
    *folders, name = path.split('/')
    level = tree
    for folder in folders:
        level = level.setdefault(folder, {})
    level[name] = source

heap_at = 20  # the TOC's SHA-1 comes first in the heap
sources, next_id = [], 1


def element(name, node):
    global heap_at, next_id
    number, next_id = next_id, next_id + 1
    head = f'<file id="{number}"><name>{escape(name)}</name>'
    if isinstance(node, dict):
        return (head + '<type>directory</type><mode>0755</mode>' +
                ''.join(element(n, child) for n, child in node.items()) + '</file>')
    size, digest = os.path.getsize(node), sha1_of(node)
    data = (f'<data><offset>{heap_at}</offset><size>{size}</size><length>{size}</length>'
            '<encoding style="application/octet-stream"/>'
            f'<archived-checksum style="sha1">{digest}</archived-checksum>'
            f'<extracted-checksum style="sha1">{digest}</extracted-checksum></data>')
    heap_at += size
    sources.append(node)
    return head + f'<type>file</type><mode>0644</mode>{data}</file>'


files = ''.join(element(name, node) for name, node in tree.items())
xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc>'
       '<checksum style="sha1"><offset>0</offset><size>20</size></checksum>' + files + '</toc></xar>\n').encode()
toc = zlib.compress(xml, 6)
with open(out, 'wb') as f:
    # magic, header size, version, compressed and uncompressed TOC lengths, sha1
    f.write(struct.pack('>4sHHQQI', b'xar!', 28, 1, len(toc), len(xml), 1))
    f.write(toc)
    f.write(hashlib.sha1(toc).digest())
    f.flush()
    for source in sources:
        with open(source, 'rb') as src:
            left = os.fstat(src.fileno()).st_size
            while left > 0:
                left -= os.copy_file_range(src.fileno(), f.fileno(), left)
