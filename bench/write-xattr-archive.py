#!/usr/bin/env python3
"""Writes a XAR archive of hostile extended attributes:   write-xattr-archive.py OUT.xar [PADDING]

  small    a 6-byte file, and nothing else
  big      user.big: an honest 1 GiB value, 1 MiB of x-gzip zeros
  slow     user.slow: a 16-byte value whose x-xz data runs on through PADDING bytes of stream
           padding (default 1 TiB), kept sparse at the end of the file
  many     65,000 <ea/> without a name, then user.last
  named    32,000 named attributes (user.attr00000...), more than a 64 KiB list
  capable  security.capability (cap_net_bind_service, as setcap writes it) and user.ok
"""
import hashlib
import lzma
import os
import struct
import sys
import zlib

out = sys.argv[1]
padding = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 40
assert padding % 4 == 0, 'xz stream padding comes in fours'

heap = bytearray(20)  # the TOC checksum, at heap offset 0, is written last


def element(tag, name, encoded, size, style, extracted=None, archived=True):
    offset = len(heap)
    heap.extend(encoded)
    parts = [f'<{tag}>']
    if name is not None:
        parts.append(f'<name>{name}</name>')
    parts.append(f'<offset>{offset}</offset><length>{len(encoded)}</length><size>{size}</size>'
                 f'<encoding style="{style}"/>')
    if archived:
        parts.append(f'<archived-checksum style="sha1">{hashlib.sha1(encoded).hexdigest()}</archived-checksum>')
    if extracted is not None:
        parts.append(f'<extracted-checksum style="sha1">{extracted}</extracted-checksum>')
    parts.append(f'</{tag}>')
    return ''.join(parts)


def raw(tag, name, value):
    return element(tag, name, value, len(value), 'application/octet-stream', hashlib.sha1(value).hexdigest())


def gzip_zeros(size):
    deflate, digest, zero = zlib.compressobj(9), hashlib.sha1(), bytes(1 << 20)
    encoded = bytearray()
    for _ in range(size >> 20):
        encoded += deflate.compress(zero)
        digest.update(zero)
    encoded += deflate.flush()
    return bytes(encoded), digest.hexdigest()


def entry(number, name, inner):
    return f'<file id="{number}"><name>{name}</name><type>file</type>{inner}</file>'


files = [entry(1, 'small', raw('data', None, b'small\n'))]
encoded, digest = gzip_zeros(1 << 30)
files.append(entry(2, 'big', element('ea', 'user.big', encoded, 1 << 30, 'application/x-gzip', digest)))
capability = struct.pack('<5I', 0x02000001, 1 << 10, 0, 0, 0)
files.append(entry(3, 'capable', raw('data', None, b'#!/bin/sh\n') + raw('ea', 'security.capability', capability) +
                   raw('ea', 'user.ok', b'ok')))
files.append(entry(4, 'many', '<ea/>' * 65000 + raw('ea', 'user.last', b'last')))
files.append(entry(5, 'named', ''.join(f'<ea><name>user.attr{i:05}</name></ea>' for i in range(32000))))
# Last in the heap, so that the padding after the end of the file is its data too. No
# archived checksum: nothing but a checksum of terabytes would match it.
value = b'decoded at last\n'
stream = lzma.compress(value, format=lzma.FORMAT_XZ)
slow = element('ea', 'user.slow', stream, len(value), 'application/x-xz', hashlib.sha1(value).hexdigest(), False)
files.append(entry(6, 'slow', slow.replace(f'<length>{len(stream)}</length>', f'<length>{len(stream) + padding}</length>')))

xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc>'
       '<checksum style="sha1"><offset>0</offset><size>20</size></checksum>' + ''.join(files) +
       '</toc></xar>\n').encode()
toc = zlib.compress(xml, 6)
heap[0:20] = hashlib.sha1(toc).digest()
with open(out, 'wb') as f:
    # magic, header size, version, compressed and uncompressed TOC lengths, sha1
    f.write(struct.pack('>4sHHQQI', b'xar!', 28, 1, len(toc), len(xml), 1))
    f.write(toc)
    f.write(heap)
    f.truncate(f.tell() + padding)
