#!/usr/bin/env python3
"""Reads many large entries of a volume at once, for bench/open-entries.sh:
   open_entries.py at-once DIR COUNT        opens e0000 ... each on a thread of its own, all
                                            at once, and reads each whole
   open_entries.py loop DIR COUNT ROUNDS    opens COUNT entries, keeps them all open, and
                                            reads them whole in turn on 32 threads, ROUNDS
                                            times (0: until killed); prints "round N" after each
   open_entries.py eio DIR PREFIX COUNT     reads each entry PREFIX00 ...: prints how many
                                            failed with EIO
Exits 1 when a read fails or comes up short (but in eio mode)."""
import errno
import os
import resource
import sys
import threading

CHUNK = 1 << 20


def read_whole(fd):
    total, at = os.fstat(fd).st_size, 0
    while at < total:
        n = len(os.pread(fd, CHUNK, at))
        if n == 0:
            break
        at += n
    return at == total


def main():
    mode, root = sys.argv[1], sys.argv[2]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    failed = []
    if mode == "eio":
        prefix, count = sys.argv[3], int(sys.argv[4])
        eio = 0
        for i in range(count):
            fd = os.open(os.path.join(root, f"{prefix}{i:02d}"), os.O_RDONLY)
            try:
                os.pread(fd, CHUNK, 0)
            except OSError as e:
                eio += e.errno == errno.EIO
            finally:
                os.close(fd)
        print(eio)
        return
    count = int(sys.argv[3])
    paths = [os.path.join(root, f"e{i:04d}") for i in range(count)]
    if mode == "at-once":
        start = threading.Barrier(count)

        def one(path):
            fd = os.open(path, os.O_RDONLY)
            try:
                start.wait()
                if not read_whole(fd):
                    failed.append(path)
            except OSError:
                failed.append(path)
            finally:
                os.close(fd)

        threads = [threading.Thread(target=one, args=(p,), daemon=True) for p in paths]
    else:
        rounds = int(sys.argv[4])
        fds = [os.open(p, os.O_RDONLY) for p in paths]
        lock = threading.Lock()
        state = {"next": 0, "round": 0}

        def worker():
            while True:
                with lock:
                    if rounds and state["round"] >= rounds:
                        return
                    i = state["next"]
                    state["next"] += 1
                    if state["next"] == count:
                        state["next"] = 0
                        state["round"] += 1
                        print(f"round {state['round']}", flush=True)
                try:
                    if not read_whole(fds[i]):
                        failed.append(paths[i])
                except OSError:
                    failed.append(paths[i])
                    return

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        print(f"{len(failed)} reads failed, the first {failed[0]}", file=sys.stderr)
        sys.exit(1)


main()
