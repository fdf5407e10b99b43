#!/usr/bin/env bash
# Opening the 100,000-entry archive and building its whole index, two builds against each
# other: COUNT rounds (41 by default) of pelto-index-timer from each, in alternating turns
# (A B, B A, ...) so that both meet the same machine load; the medians and the median of the
# rounds' differences (B - A).   bench/index-ab.sh BUILD_A BUILD_B
set -euo pipefail
[ $# = 2 ] || { echo "usage: $0 BUILD_A BUILD_B" >&2; exit 2; }
build_a=$(realpath "$1") build_b=$(realpath "$2")
timers=()
for build in "$build_a" "$build_b"; do
    [ -x "$build/bench/pelto-index-timer" ] || { echo "no $build/bench/pelto-index-timer: build it first" >&2; exit 2; }
    timers+=("$build/bench/pelto-index-timer")
done
count=${COUNT:-41}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$(dirname "$0")/write-many-archive.sh" "$work/many.xar"
seconds() { read -r s _ < <("$1" "$work/many.xar"); echo "$s"; }
for round in $(seq "$count"); do
    if (( round % 2 )); then
        a=$(seconds "${timers[0]}"); b=$(seconds "${timers[1]}")
    else
        b=$(seconds "${timers[1]}"); a=$(seconds "${timers[0]}")
    fi
    echo "$a $b"
done > "$work/rounds"
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "open + whole index, $count rounds: A $build_a median $(awk '{print $1}' "$work/rounds" | median) s," \
     "B $build_b median $(awk '{print $2}' "$work/rounds" | median) s"
awk '{print $2 - $1}' "$work/rounds" | sort -g |
    awk '{v[NR]=$1} END {printf "B - A, round by round: median %+.3f s, quartiles %+.3f s and %+.3f s\n", v[int((NR+1)/2)], v[int((NR+3)/4)], v[int((3*NR+1)/4)]}'
