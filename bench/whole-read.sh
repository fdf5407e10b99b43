#!/usr/bin/env bash
# Whole sequential reads of one large entry, in alternating turns, so that each meets the
# same machine load: through a fresh volume of this build, through one of another build
# (OTHER=BUILD_DIR, to compare two versions), bsdtar -xOf, and the reader in-process
# (bench/entry_read_timer.cpp, 1008 KiB reads like the volume's).
#   ARCHIVE=FILE [ENTRY=entry] [ROUNDS=5] [OTHER=BUILD_DIR] bench/whole-read.sh [BUILD_DIR]
# Archives: bench/large.sh writes them (WRITE_ONLY=1 PELTO_BENCH_DATA=DIR). Seconds, one
# line per round, then the medians.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
# Made absolute before bench_start moves to the project's root.
[ -z "${ARCHIVE:-}" ] || export ARCHIVE=$(realpath "$ARCHIVE")
[ -z "${OTHER:-}" ] || export OTHER=$(realpath "$OTHER")
bench_start "$here/whole-read.sh" tools/pelto-mount "${1:-}"
archive=${ARCHIVE:?ARCHIVE=FILE: the archive to read}
entry=${ENTRY:-entry}
rounds=${ROUNDS:-5}
other=${OTHER:-}
[ -z "$other" ] || [ -x "$other/tools/pelto-mount" ] || { echo "no $other/tools/pelto-mount" >&2; exit 2; }
mp="/Volumes/pelto_$(basename "$archive")"

through_volume() {  # TOOL: seconds of a whole read through a fresh mount
    "$1" "$archive" >/dev/null &
    local pid=$!
    until grep -qs " $mp " /proc/self/mountinfo; do sleep 0.005; done
    "$here/read_pattern.py" whole "$mp/$entry"
    fusermount3 -u "$mp"
    wait "$pid" || true
}
seconds_of() { local start; start=$(date +%s.%N); "$@" >/dev/null; printf '%.3f\n' "$(echo "$(date +%s.%N) - $start" | bc)"; }

cat "$archive" >/dev/null  # into the page cache
columns=(volume ${other:+other-volume} bsdtar in-process)
rows=$(mktemp)
trap 'fusermount3 -u -q "$mp" 2>/dev/null || true; rm -f "$rows"' EXIT
echo "${columns[*]}"
for _ in $(seq "$rounds"); do
    line="$(through_volume "$program")"
    [ -z "$other" ] || line+=" $(through_volume "$other/tools/pelto-mount")"
    line+=" $(seconds_of bsdtar -xOf "$archive" "$entry")"
    line+=" $("$build/bench/pelto-entry-read-timer" "$archive" "$entry" whole 1032192 | cut -d' ' -f1)"
    echo "$line" | tee -a "$rows"
done
for i in "${!columns[@]}"; do
    cut -d' ' -f$((i + 1)) "$rows" | sort -g |
        awk -v what="${columns[$i]}" '{v[NR]=$1} END {printf "median %s %.3f s\n", what, v[int((NR+1)/2)]}'
done
