#!/usr/bin/env python3
"""Writes the cpio newc streams that bench/payload-bounds.sh indexes and reads:
    write-bounds-cpio.py KIND OUT [COUNT]
  symlinks   COUNT (default 262,144) symbolic links of one name, each a 4,000-byte text
  hardlinks  COUNT regular files of one name, each a hard link (nlink 2) of its own inode
             with 4,000 bytes of data
  big        one regular file of COUNT MiB (default 1024): base64 of random bytes, so that
             xz makes it smaller but not much faster to decode than real files"""
import base64
import os
import sys

kind, out = sys.argv[1], sys.argv[2]


def entry(name, mode, size, ino=1, nlink=1):
    name = name.encode() + b'\0'
    fields = [ino, mode, 0, 0, nlink, 1700000000, size, 0, 0, 0, 0, len(name), 0]
    head = b'070701' + b''.join(b'%08X' % f for f in fields) + name
    return head + b'\0' * (-len(head) % 4)


def data(body):
    return body + b'\0' * (-len(body) % 4)


with open(out, 'wb') as f:
    if kind == 'symlinks':
        count = int(sys.argv[3]) if len(sys.argv) > 3 else 262144
        text = (b'target/' * 600)[:4000]
        one = entry('link', 0o120777, len(text)) + data(text)
        for _ in range(count):
            f.write(one)
    elif kind == 'hardlinks':
        count = int(sys.argv[3]) if len(sys.argv) > 3 else 262144
        body = (b'contents' * 500)[:4000]
        for ino in range(1, count + 1):
            f.write(entry('file', 0o100644, len(body), ino=ino, nlink=2) + data(body))
    elif kind == 'big':
        mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
        f.write(entry('big', 0o100644, mib << 20))
        block = 3 << 20  # 4 MiB of base64
        left = mib << 20
        while left:
            piece = base64.b64encode(os.urandom(block))[:min(left, 4 << 20)]
            f.write(piece)
            left -= len(piece)
        f.write(b'\0' * (-(mib << 20) % 4))
    else:
        sys.exit('unknown kind ' + kind)
    f.write(entry('TRAILER!!!', 0, 0, ino=0))
