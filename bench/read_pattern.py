#!/usr/bin/env python3
"""Times reads of one file: read_pattern.py first|whole|random PATH [COUNT SIZE SEED].

first:  open, then read the first 4 KiB; whole: read it start to end in 1 MiB reads;
random: COUNT reads of SIZE bytes at random offsets (seeded), one open.
Prints the seconds taken, and for random a SHA-1 of what was read.
"""
import hashlib
import os
import random
import sys
import time


def main():
    mode, path = sys.argv[1], sys.argv[2]
    digest = hashlib.sha1()
    start = time.perf_counter()
    fd = os.open(path, os.O_RDONLY)
    try:
        if mode == "first":
            data = os.pread(fd, 4096, 0)
            elapsed = time.perf_counter() - start
            assert len(data) == min(4096, os.fstat(fd).st_size)
            print(f"{elapsed:.4f}")
            return
        if mode == "whole":
            buffer = bytearray(1 << 20)
            view = memoryview(buffer)
            while True:
                n = os.readv(fd, [view])
                if n == 0:
                    break
            elapsed = time.perf_counter() - start
            print(f"{elapsed:.4f}")
            return
        count, size, seed = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        total = os.fstat(fd).st_size
        rng = random.Random(seed)
        for _ in range(count):
            digest.update(os.pread(fd, size, rng.randrange(0, max(total - size, 1))))
        elapsed = time.perf_counter() - start
        print(f"{elapsed:.4f} {digest.hexdigest()}")
    finally:
        os.close(fd)


main()
