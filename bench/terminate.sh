#!/usr/bin/env bash
# Responsiveness: how long pelto takes to end after SIGTERM while it builds the index of a
# 10-million-entry archive, and once that archive is mounted (its index freed or not), how
# long it takes to open and mount it when left alone, and how long a named pipe given as the
# archive takes to be refused.
#   bench/terminate.sh [BUILD_DIR]    (default: build; ENTRIES=10000000, RUNS=3, medians)
# Target: each termination and the refusal within 1 s. Exit 1 if one is missed. Runs with
# no session bus, so that it neither meets nor starts a running pelto; as root in a private
# mount namespace with a tmpfs on /Volumes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/terminate.sh" pelto "${1:-}"
app=$program
entries=${ENTRIES:-10000000} runs=${RUNS:-3}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
"$here/write-flat-archive.py" "$work/many.xar" "$entries"
mkfifo "$work/pipe.xar"
alone=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR=/nonexistent)  # env execs: one pid
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
median() { sort -g | awk '{v[NR]=$1} END {printf "%.3f", v[int((NR+1)/2)]}'; }
start_pelto() {
    "${alone[@]}" "$app" "$@" 2>"$work/err" &
    pid=$!
}
wait_logged() { until grep -q "$1" "$work/err"; do sleep 0.01; done; }
stop_pelto() {  # sets stopped to the seconds from SIGTERM to its end (in this shell: wait needs its child)
    local start status=0
    start=$(now)
    kill -TERM "$pid"
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || { echo "pelto ended with $status: $(cat "$work/err")" >&2; exit 1; }
    pid=
    stopped=$(since "$start")
}

building=() mounting=() mounted=() refusing=()
for _ in $(seq "$runs"); do
    start_pelto "$work/many.xar"
    wait_logged openFile
    sleep 0.5   # well into the index
    stop_pelto
    building+=("$stopped")

    start=$(now)
    start_pelto "$work/many.xar"
    wait_logged didMount
    mounting+=("$(since "$start")")
    stop_pelto
    mounted+=("$stopped")

    start=$(now)
    "${alone[@]}" timeout 20 "$app" "$work/pipe.xar" 2>"$work/err" ||
        { echo "the pipe was not refused: $(cat "$work/err")" >&2; exit 1; }
    refusing+=("$(since "$start")")
done
building_median=$(printf '%s\n' "${building[@]}" | median)
mounted_median=$(printf '%s\n' "${mounted[@]}" | median)
refusing_median=$(printf '%s\n' "${refusing[@]}" | median)
echo "$entries entries, opened and mounted, left alone: median $(printf '%s\n' "${mounting[@]}" | median) s over $runs runs"
echo "SIGTERM 0.5 s into its index, to exit:            median $building_median s (target <= 1)"
echo "SIGTERM with it mounted, to exit:                 median $mounted_median s (target <= 1)"
echo "a named pipe as the archive, refused:             median $refusing_median s (target <= 1)"
(( $(echo "$building_median > 1 || $mounted_median > 1 || $refusing_median > 1" | bc) )) && exit 1
exit 0
