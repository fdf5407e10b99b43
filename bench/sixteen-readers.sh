#!/usr/bin/env bash
# Sixteen readers of one large entry at once (50 random 64 KiB reads each, as bench/large.sh
# does), through a fresh volume of this build and of another build in alternating turns.
#   ARCHIVE=FILE [ROUNDS=5] [OTHER=BUILD_DIR] bench/sixteen-readers.sh [BUILD_DIR]
# Archives: bench/large.sh writes them (stored.xar, gzip.xar). Seconds, one line per round,
# then the medians.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
[ -z "${ARCHIVE:-}" ] || export ARCHIVE=$(realpath "$ARCHIVE")
[ -z "${OTHER:-}" ] || export OTHER=$(realpath "$OTHER")
bench_start "$here/sixteen-readers.sh" tools/pelto-mount "${1:-}"
archive=${ARCHIVE:?ARCHIVE=FILE: the archive to read}
rounds=${ROUNDS:-5}
other=${OTHER:-}
mp="/Volumes/pelto_$(basename "$archive")"

sixteen() {  # TOOL: seconds for sixteen readers at once through a fresh mount
    "$1" "$archive" >/dev/null &
    local pid=$! start
    until grep -qs " $mp " /proc/self/mountinfo; do sleep 0.005; done
    start=$(date +%s.%N)
    local readers=()
    for i in $(seq 16); do "$here/read_pattern.py" random "$mp/entry" 50 65536 "$i" >/dev/null & readers+=($!); done
    wait "${readers[@]}"
    printf '%.3f\n' "$(echo "$(date +%s.%N) - $start" | bc)"
    fusermount3 -u "$mp"
    wait "$pid" || true
}

cat "$archive" >/dev/null  # into the page cache
columns=(volume ${other:+other-volume})
rows=$(mktemp)
trap 'fusermount3 -u -q "$mp" 2>/dev/null || true; rm -f "$rows"' EXIT
echo "${columns[*]}"
for _ in $(seq "$rounds"); do
    line="$(sixteen "$program")"
    [ -z "$other" ] || line+=" $(sixteen "$other/tools/pelto-mount")"
    echo "$line" | tee -a "$rows"
done
for i in "${!columns[@]}"; do
    cut -d' ' -f$((i + 1)) "$rows" | sort -g |
        awk -v what="${columns[$i]}" '{v[NR]=$1} END {printf "median %s %.3f s\n", what, v[int((NR+1)/2)]}'
done
