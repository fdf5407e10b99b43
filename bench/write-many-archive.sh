#!/usr/bin/env bash
# Writes the benchmarks' 100,000-entry archive with bsdtar: 100 x 10 directories x 100 small
# files (101,100 entries).   bench/write-many-archive.sh OUT.xar [xattr]
# With "xattr", one file carries an extended attribute, so that the volume serves them.
set -euo pipefail
out=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(100):
    for b in range(10):
        d = os.path.join(root, f"d{a:03d}", f"s{b}")
        os.makedirs(d)
        for c in range(100):
            with open(os.path.join(d, f"f{c:03d}.txt"), "w") as f:
                f.write(f"file {a} {b} {c}\n")
PY
if [ "${2:-}" = xattr ]; then
    setfattr -n user.comment -v "the only one" "$tree/d000/s0/f000.txt"
fi
bsdtar --format=xar -cf "$out" -C "$tree" .
