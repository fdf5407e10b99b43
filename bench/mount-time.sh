#!/usr/bin/env bash
# Mount time alone: mounts the 100,000-entry archive COUNT times (15 by default) until its
# root answers, and prints the median and the first quartile; enough mounts to see through
# the noise of one.   [OTHER=BUILD_DIR] bench/mount-time.sh [BUILD_DIR]
# With OTHER, another version's build, each round mounts with both in turn (this, other;
# other, this; ...), so that both meet the same machine load and neither always goes first,
# and it also prints the median of the rounds' differences (this - other).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
# Made absolute before bench_start moves to the project's root.
[ -z "${OTHER:-}" ] || export OTHER=$(realpath "$OTHER")
bench_start "$here/mount-time.sh" tools/pelto-mount "${1:-}"
other=${OTHER:-}
[ -z "$other" ] || [ -x "$other/tools/pelto-mount" ] || { echo "no $other/tools/pelto-mount: build it first" >&2; exit 2; }
count=${COUNT:-15}
work=$(mktemp -d)
trap 'fusermount3 -u -q /Volumes/pelto_many.xar 2>/dev/null || true; rm -rf "$work"' EXIT
"$here/write-many-archive.sh" "$work/many.xar"
mp=/Volumes/pelto_many.xar
mount_once() {  # TOOL: seconds until the root of a fresh mount answers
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
# One line per round: this build's seconds, then the other's.
for round in $(seq "$count"); do
    if [ -z "$other" ]; then
        mount_once "$program"
    elif (( round % 2 )); then
        mine=$(mount_once "$program"); theirs=$(mount_once "$other/tools/pelto-mount"); echo "$mine $theirs"
    else
        theirs=$(mount_once "$other/tools/pelto-mount"); mine=$(mount_once "$program"); echo "$mine $theirs"
    fi
done > "$work/rounds"
summary() {  # WHAT: the median and first quartile of the seconds on stdin
    sort -g | awk -v n="$count" -v what="$1" '{v[NR]=$1} END {printf "%s, %d mounts: median %.3f s, first quartile %.3f s\n", what, n, v[int((n+1)/2)], v[int((n+3)/4)]}'
}
if [ -z "$other" ]; then
    summary "mount until / answers" < "$work/rounds"
else
    awk '{print $1}' "$work/rounds" | summary "$build: mount until / answers"
    awk '{print $2}' "$work/rounds" | summary "$other: mount until / answers"
    awk '{print $1 - $2}' "$work/rounds" | sort -g |
        awk '{v[NR]=$1} END {printf "this - other, round by round: median %+.3f s, quartiles %+.3f s and %+.3f s\n", v[int((NR+1)/2)], v[int((NR+3)/4)], v[int((3*NR+1)/4)]}'
fi
