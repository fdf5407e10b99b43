#!/usr/bin/env bash
# Responsiveness: how long pelto takes to end after SIGTERM while it builds the index of a
# 10-million-entry archive, how long that build takes when left alone, and how long a named
# pipe given as the archive takes to be refused.
#   bench/terminate.sh [BUILD_DIR]    (default: build; ENTRIES=10000000, RUNS=3, medians)
# Target: the termination and the refusal each within 1 s. Exit 1 if one is missed. Runs with
# no session bus, so that it neither meets nor starts a running pelto; as root in a private
# mount namespace with a tmpfs on /Volumes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
build=$(realpath "${1:-build}")
app="$build/pelto" timer="$build/bench/pelto-index-timer"
[ -x "$app" ] && [ -x "$timer" ] || { echo "no $app or $timer: build the project first" >&2; exit 2; }
if [ "$(id -u)" -eq 0 ] && [ -z "${PELTO_BENCH_INSIDE:-}" ]; then
    exec env PELTO_BENCH_INSIDE=1 tests/support/in-mount-namespace.sh "$here/terminate.sh" "$build"
fi
entries=${ENTRIES:-10000000} runs=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/write-flat-archive.py" "$work/many.xar" "$entries"
mkfifo "$work/pipe.xar"
alone=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR=/nonexistent)  # env execs: one pid
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

build_times=() stop_times=() refuse_times=()
for _ in $(seq "$runs"); do
    read -r seconds _ _ < <("$timer" "$work/many.xar")
    build_times+=("$seconds")

    "${alone[@]}" "$app" "$work/many.xar" 2>"$work/err" &
    pid=$!
    until grep -q "openFile" "$work/err"; do sleep 0.01; done
    sleep 0.5   # well into the build
    start=$(date +%s.%N)
    kill -TERM "$pid"
    wait "$pid" || { echo "pelto ended with $?" >&2; exit 1; }
    stop_times+=("$(echo "$(date +%s.%N) - $start" | bc)")

    start=$(date +%s.%N)
    "${alone[@]}" timeout 20 "$app" "$work/pipe.xar" 2>"$work/err" || { echo "the pipe was not refused: $(cat "$work/err")" >&2; exit 1; }
    refuse_times+=("$(echo "$(date +%s.%N) - $start" | bc)")
done
build_median=$(printf '%s\n' "${build_times[@]}" | median)
stop_median=$(printf '%s\n' "${stop_times[@]}" | median | xargs printf '%.3f')
refuse_median=$(printf '%s\n' "${refuse_times[@]}" | median | xargs printf '%.3f')
echo "index of $entries entries, left alone: median ${build_median} s over $runs runs"
echo "SIGTERM 0.5 s into that build to exit:  median ${stop_median} s (target <= 1)"
echo "a named pipe as the archive, refused:   median ${refuse_median} s (target <= 1)"
(( $(echo "$stop_median > 1 || $refuse_median > 1" | bc) )) && exit 1
exit 0
