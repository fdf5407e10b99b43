#!/usr/bin/env bash
# The open-entries benchmark's gzip archive, with bsdtar: COUNT entries (e0000 ...) of 4 MiB
# and a little more each, of text (the machine's headers and documentation), no two alike.
#   bench/write-open-entries-gzip.sh OUT.xar [COUNT=1024]
set -euo pipefail
out=$1
count=${2:-1024}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
(set +o pipefail; find /usr/include /usr/share/doc -type f -size -2M -print0 | xargs -0 cat 2>/dev/null | head -c 64000000) > "$tree/.seed"
python3 - "$tree" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
seed = open(os.path.join(root, ".seed"), "rb").read()
for i in range(count):
    size = (4 << 20) + 997 * i
    at = (i * 52361) % (len(seed) - size)
    with open(os.path.join(root, f"e{i:04d}"), "wb") as f:
        f.write(seed[at:at + size])
PY
rm "$tree/.seed"
bsdtar --format=xar --options xar:compression=gzip -cf "$out" -C "$tree" .
