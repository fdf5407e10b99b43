#!/usr/bin/env bash
# Mount time alone: mounts the 100,000-entry archive COUNT times (15 by default) until its
# root answers, and prints the median and the first quartile; enough mounts to see through
# the noise of one.   bench/mount-time.sh [BUILD_DIR [OTHER_BUILD_DIR]]
# With two builds the mounts alternate between them (A B, B A, A B, ...), so that both meet
# the same machine load and neither always goes first, and it also prints the median of the
# pairs' differences (B - A).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
other=${2:+$(realpath "$2")}
. "$here/common.sh"
bench_start "$here/mount-time.sh" tools/pelto-mount "${1:-}" ${other:+"$other"}
tools=("$program")
if [ -n "$other" ]; then
    [ -x "$other/tools/pelto-mount" ] || { echo "no $other/tools/pelto-mount: build it first" >&2; exit 2; }
    tools+=("$other/tools/pelto-mount")
fi
count=${COUNT:-15}
work=$(mktemp -d)
trap 'fusermount3 -u -q /Volumes/pelto_many.xar 2>/dev/null || true; rm -rf "$work"' EXIT
"$here/write-many-archive.sh" "$work/many.xar"
mp=/Volumes/pelto_many.xar
mount_once() {
    local start pid
    start=$(date +%s.%N)
    "$1" "$work/many.xar" >/dev/null &
    pid=$!
    until grep -qs " $mp " /proc/self/mountinfo; do sleep 0.002; done
    ls "$mp" >/dev/null
    echo "$(date +%s.%N) - $start" | bc
    fusermount3 -u "$mp"
    wait "$pid"
}
# One line per round: A's seconds, then B's.
for round in $(seq "$count"); do
    if [ ${#tools[@]} = 1 ]; then
        mount_once "${tools[0]}"
    elif (( round % 2 )); then
        a=$(mount_once "${tools[0]}"); b=$(mount_once "${tools[1]}"); echo "$a $b"
    else
        b=$(mount_once "${tools[1]}"); a=$(mount_once "${tools[0]}"); echo "$a $b"
    fi
done > "$work/rounds"
summary() {
    sort -g | awk -v n="$count" -v what="$1" '{v[NR]=$1} END {printf "%s, %d mounts: median %.3f s, first quartile %.3f s\n", what, n, v[int((n+1)/2)], v[int((n+3)/4)]}'
}
if [ ${#tools[@]} = 1 ]; then
    awk '{print $1}' "$work/rounds" | summary "mount until / answers"
else
    awk '{print $1}' "$work/rounds" | summary "A $build: mount until / answers"
    awk '{print $2}' "$work/rounds" | summary "B $other: mount until / answers"
    awk '{print $2 - $1}' "$work/rounds" | sort -g |
        awk '{v[NR]=$1} END {printf "B - A, pair by pair: median %+.3f s, quartiles %+.3f s and %+.3f s\n", v[int((NR+1)/2)], v[int((NR+3)/4)], v[int((3*NR+1)/4)]}'
fi
