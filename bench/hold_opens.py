#!/usr/bin/env python3
"""Holds many opens at once and reads each whole, watching the serving process's memory.

hold_opens.py PID MANIFEST TIMES [THREADS]

MANIFEST lines are "PATH SIZE SHA1". Every path is opened TIMES times and all the opens
are held together; THREADS readers (default 16) then read each open whole in 1 MiB reads,
past the page cache (O_DIRECT) so that every read reaches the volume, and check its bytes. Then every open is closed. Prints one line: the opens, the seconds the reads
took, PID's peak (VmHWM) and resident memory (VmRSS) with the opens held, and its resident
memory once they are closed (when it has settled), in MiB; exits 1 on a wrong byte.
"""
import concurrent.futures
import hashlib
import mmap
import os
import sys
import time


def status_mib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    raise KeyError(key)


def read_whole(fd):
    buffer = mmap.mmap(-1, 1 << 20)  # page-aligned, as O_DIRECT wants
    digest = hashlib.sha1()
    size = 0
    while True:
        n = os.preadv(fd, [buffer], size)
        if n == 0:
            return size, digest.hexdigest()
        digest.update(buffer[:n])
        size += n


def main():
    pid, manifest, times = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 16
    with open(manifest) as lines:
        files = [(path, int(size), sha1) for path, size, sha1 in (line.split() for line in lines)]
    opens = [(os.open(path, os.O_RDONLY | os.O_DIRECT), size, sha1) for path, size, sha1 in files for _ in range(times)]
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        got = list(pool.map(lambda o: read_whole(o[0]), opens))
    seconds = time.perf_counter() - start
    wrong = sum(1 for (_, size, sha1), answer in zip(opens, got) if answer != (size, sha1))
    peak, held = status_mib(pid, "VmHWM"), status_mib(pid, "VmRSS")
    for fd, _, _ in opens:
        os.close(fd)
    # Releases reach the volume after the closes return: wait until its memory settles.
    after, steady = status_mib(pid, "VmRSS"), 0
    for _ in range(100):
        time.sleep(0.05)
        now = status_mib(pid, "VmRSS")
        steady = steady + 1 if now == after else 0
        after = now
        if steady == 10:
            break
    print(f"{len(opens)} opens: reads {seconds:.2f} s, peak {peak} MiB, held {held} MiB, "
          f"after closing {after} MiB, wrong {wrong}")
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
