#!/usr/bin/env bash
# The payload index cache's cost in memory: a .pkg whose stored Payload is a cpio of
# 1,000,000 small files (raw, and gzip'd), and one of 262,144 symbolic links each with a
# text of its own of 4 KB (raw), each opened by pelto-bench-payload-memory in a process of
# its own without a cache, with an empty cache (the index written) and with the cache
# written (read back); each row reports the median peak resident memory of RUNS (3) rounds,
# taken in turns, and writing's peak over none's (which should stay within 1.3).
#   bench/index-cache-memory.sh [BUILD_DIR]
# The packages stay in ${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/index-cache (about 1.3 GB).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
build=$(realpath "${1:-build}")
tool="$build/bench/pelto-bench-payload-memory"
[ -x "$tool" ] || { echo "no $tool: build the project first" >&2; exit 2; }
runs=${RUNS:-3}
data=${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/index-cache
mkdir -p "$data"

# OUT.cpio files|links: an odc cpio written as it goes.
write_cpio() {
    python3 - "$@" <<'PY'
import sys
out, shape = sys.argv[1], sys.argv[2]
def entry(f, name, mode, data, ino):  # ino past 18 bits goes on in dev
    name = name.encode() + b'\0'
    f.write(b'070707' + b'%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o' %
            (ino >> 18, ino & 0o777777, mode, 0, 0, 1, 0, 1700000000, len(name), len(data)) + name + data)
with open(out, 'wb', buffering=8 << 20) as f:
    ino = 1
    if shape == 'files':
        for d in range(1000):
            entry(f, f'./d{d:03d}', 0o40755, b'', ino); ino += 1
            for n in range(999):
                entry(f, f'./d{d:03d}/f{n:03d}', 0o100644, b'file %d %d\n' % (d, n), ino); ino += 1
    else:
        for d in range(256):
            entry(f, f'./d{d:03d}', 0o40755, b'', ino); ino += 1
            for n in range(1024):
                text = (b'%03d/%04d/' % (d, n)) * 410
                entry(f, f'./d{d:03d}/l{n:04d}', 0o120777, text[:4000], ino); ino += 1
    entry(f, 'TRAILER!!!', 0, b'', 0)
PY
}

for shape in files links; do
    [ -s "$data/$shape.pkg" ] && continue
    write_cpio "$data/$shape.cpio" "$shape"
    python3 bench/write-payload-archive.py "$data/$shape.pkg" "Payload=$data/$shape.cpio"
    if [ "$shape" = files ]; then
        gzip -1 -c "$data/files.cpio" > "$data/files.cpio.gz"
        python3 bench/write-payload-archive.py "$data/files-gzip.pkg" "Payload=$data/files.cpio.gz"
        rm "$data/files.cpio.gz"
    fi
    rm "$data/$shape.cpio"
done

cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '%-12s %10s %14s %14s %14s %8s\n' package entries "none MiB" "write MiB" "read MiB" write/none
for pkg in files files-gzip links; do
    declare -A row=()
    entries=
    for ((round = 0; round < runs; round++)); do
        read -r entries none how < <("$tool" "$data/$pkg.pkg")
        [ "$how" = indexed ] || { echo "$pkg: indexed without a cache?" >&2; exit 1; }
        rm -rf "$cache/pelto"
        read -r _ write how < <("$tool" "$data/$pkg.pkg" "$cache/pelto")
        [ "$how" = indexed ] || { echo "$pkg: read from an empty cache?" >&2; exit 1; }
        read -r _ readback how < <("$tool" "$data/$pkg.pkg" "$cache/pelto")
        [ "$how" = cached ] || echo "$pkg: the index was not read back from the cache" >&2
        row[none]+="$none " row[write]+="$write " row[read]+="$readback "
    done
    none=$(echo "${row[none]}" | median) write=$(echo "${row[write]}" | median) readback=$(echo "${row[read]}" | median)
    printf '%-12s %10s %14d %14d %14d %8.2f\n' "$pkg" "$entries" $((none / 1024)) $((write / 1024)) \
        $((readback / 1024)) "$(echo "scale=4; $write / $none" | bc)"
    unset row
done
