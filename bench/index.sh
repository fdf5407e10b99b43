#!/usr/bin/env bash
# Index benchmark: writes a 100,000-entry archive with bsdtar (100 x 10 directories x 100
# small files), then times opening it and building the whole index against `bsdtar -tf`
# listing the same archive, and reports peak resident memory.
#   bench/index.sh [BUILD_DIR]      (default: build)
# Targets: index time <= 1/4 of bsdtar -tf's, peak RSS <= 100 MiB. Exit 1 if one is missed.
# Also shows what inflating the TOC alone takes, with zlib and with ISA-L (the reader's).
set -euo pipefail

build=${1:-build}
timer="$build/bench/pelto-index-timer"
[ -x "$timer" ] || { echo "no $timer: build the project first" >&2; exit 2; }
runs=${RUNS:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$(dirname "$0")/write-many-archive.sh" "$work/big.xar"
toc_xml=$(python3 -c 'import struct,sys; print(struct.unpack(">Q", open(sys.argv[1],"rb").read(24)[16:24])[0])' "$work/big.xar")

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

bsdtar_times=() pelto_times=() peak=0 entries=0
for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    bsdtar -tf "$work/big.xar" >/dev/null
    bsdtar_times+=("$(echo "$(date +%s.%N) - $start" | bc)")
    read -r seconds entries rss < <("$timer" "$work/big.xar")
    pelto_times+=("$seconds")
    (( rss > peak )) && peak=$rss
done
bsdtar_median=$(printf '%s\n' "${bsdtar_times[@]}" | median)
pelto_median=$(printf '%s\n' "${pelto_times[@]}" | median)
ratio=$(echo "scale=3; $pelto_median / $bsdtar_median" | bc)
peak_mib=$(echo "scale=1; $peak / 1024" | bc)

echo "archive: $entries entries, $(( toc_xml / 1000000 )) MB of TOC XML, $(( $(stat -c %s "$work/big.xar") / 1000000 )) MB on disk"
echo "bsdtar -tf:         median ${bsdtar_median} s over $runs runs"
echo "open + whole index: median ${pelto_median} s over $runs runs (ratio ${ratio}, target <= 0.25)"
echo "peak resident:      ${peak_mib} MiB (target <= 100)"
read -r zlib_s isal_s _ < <("$build/bench/pelto-toc-inflate-timer" "$work/big.xar")
echo "TOC inflate alone:  zlib ${zlib_s} s, ISA-L ${isal_s} s (best of 5)"
ok=1
(( $(echo "$ratio > 0.25" | bc) )) && ok=0
(( $(echo "$peak_mib > 100" | bc) )) && ok=0
[ "$ok" = 1 ] && echo "targets met" || { echo "targets missed"; exit 1; }
