#!/usr/bin/env bash
# Mount time alone: mounts the 100,000-entry archive COUNT times (15 by default) until its
# root answers, and prints the median and the first quartile; enough mounts to see through
# the noise of one.   bench/mount-time.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/mount-time.sh" tools/pelto-mount "${1:-}"
tool=$program
count=${COUNT:-15}
work=$(mktemp -d)
trap 'fusermount3 -u -q /Volumes/pelto_many.xar 2>/dev/null || true; rm -rf "$work"' EXIT
"$here/write-many-archive.sh" "$work/many.xar"
mp=/Volumes/pelto_many.xar
for _ in $(seq "$count"); do
    start=$(date +%s.%N)
    "$tool" "$work/many.xar" >/dev/null &
    pid=$!
    until grep -qs " $mp " /proc/self/mountinfo; do sleep 0.002; done
    ls "$mp" >/dev/null
    echo "$(date +%s.%N) - $start" | bc
    fusermount3 -u "$mp"
    wait "$pid"
done | sort -g | awk -v n="$count" '{v[NR]=$1} END {printf "mount until / answers, %d mounts: median %.3f s, first quartile %.3f s\n", n, v[int((n+1)/2)], v[int((n+3)/4)]}'
