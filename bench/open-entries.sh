#!/usr/bin/env bash
# Many large entries open at once: what the pelto-mount process holds (VmHWM, VmRSS and
# Threads from /proc/PID/status, sampled every 20 ms) while they are read and after.
#   bench/open-entries.sh [BUILD_DIR]      (OTHER=BUILD_DIR: the same for another build after)
# Archives (kept in PELTO_BENCH_DATA when set, else written anew):
#   open-entries-gzip.xar           1,024 gzip entries of 4 MiB and more (bsdtar)
#   open-entries-xz-dictionary.xar  16 xz entries with a 192 MiB dictionary
# 1. 512 entries read whole at once, each on a thread of its own: peak memory and threads,
#    and resident memory once they are closed. Targets: peak < 512 MiB, < 256 threads,
#    < 256 MiB after.
# 2. 1,024 entries open at once, read whole in turn on 32 threads, twice; then SIGTERM
#    while they are read on: the same bounds, and pelto gone within 1 s.
# 3. The 16 xz entries: every read fails with EIO, pelto logs one line for each, memory
#    stays bounded (< 256 MiB).
# As root it runs in a private mount namespace with a tmpfs on /Volumes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
[ -z "${OTHER:-}" ] || export OTHER=$(realpath "$OTHER")
bench_start "$here/open-entries.sh" tools/pelto-mount "${1:-}"
reader="$here/open_entries.py"

data=${PELTO_BENCH_DATA:-}
scratch=$(mktemp -d)
[ -n "$data" ] || data=$scratch
mkdir -p "$data"
cleanup() {
    for m in /Volumes/pelto_open-entries-*.xar; do fusermount3 -u -q "$m" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT
gzip_archive="$data/open-entries-gzip.xar"
xz_archive="$data/open-entries-xz-dictionary.xar"
[ -s "$gzip_archive" ] || { echo "writing $gzip_archive ..." >&2; "$here/write-open-entries-gzip.sh" "$gzip_archive" 1024; }
[ -s "$xz_archive" ] || python3 "$here/write-open-entries-archives.py" xz-dictionary "$xz_archive" 16 192
cat "$gzip_archive" >/dev/null  # into the page cache

now() { date +%s.%N; }
since() { printf '%.3f\n' "$(echo "$(now) - $1" | bc)"; }
is_mounted() { grep -qs " $1 " /proc/self/mountinfo; }
status_mib() { awk -v key="$2:" '$1 == key {print int($2 / 1024)}' "/proc/$1/status"; }
mount_fresh() {  # TOOL ARCHIVE: sets mp, pid, log and sampler
    mp="/Volumes/pelto_$(basename "$2")"
    log=$(mktemp -p "$scratch")
    "$1" "$2" >/dev/null 2>"$log" &
    pid=$!
    until is_mounted "$mp"; do sleep 0.005; done
    threads_seen="$scratch/threads.$pid"
    echo 0 > "$threads_seen"
    (most=0; while [ -r "/proc/$pid/status" ]; do
         t=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
         [ "${t:-0}" -gt "$most" ] && { most=$t; echo "$most" > "$threads_seen"; }
         sleep 0.02
     done) &
    sampler=$!
}
unmount() {
    fusermount3 -u "$mp" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
}
verdict() {  # VALUE LIMIT
    [ "$1" -lt "$2" ] && echo ok || echo OVER
}

run_build() {  # TOOL LABEL
    local tool=$1 label=$2
    echo "== $label"
    # 1. 512 at once.
    mount_fresh "$tool" "$gzip_archive"
    start=$(now)
    python3 "$reader" at-once "$mp" 512 || echo "  some reads failed"
    took=$(since "$start")
    sleep 0.5  # the hashers' idle end
    peak=$(status_mib "$pid" VmHWM) after=$(status_mib "$pid" VmRSS) threads=$(cat "$threads_seen")
    echo "512 gzip entries read at once: ${took} s, peak ${peak} MiB ($(verdict "$peak" 512)), threads ${threads} ($(verdict "$threads" 256)), ${after} MiB resident after they closed ($(verdict "$after" 256))"
    unmount
    # 2. 1,024 open, read in a loop, then SIGTERM.
    mount_fresh "$tool" "$gzip_archive"
    rounds="$scratch/rounds"
    python3 "$reader" loop "$mp" 1024 0 > "$rounds" 2>/dev/null &
    looper=$!
    start=$(now)
    until grep -q "round 2" "$rounds"; do sleep 0.05; kill -0 "$looper" 2>/dev/null || break; done
    took=$(since "$start")
    peak=$(status_mib "$pid" VmHWM) now_rss=$(status_mib "$pid" VmRSS) threads=$(cat "$threads_seen")
    start=$(now)
    kill -TERM "$pid"
    wait "$pid" || true
    ended=$(since "$start")
    wait "$looper" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    echo "1,024 gzip entries open, read in a loop twice: ${took} s, peak ${peak} MiB ($(verdict "$peak" 512)), threads ${threads} ($(verdict "$threads" 256)), ${now_rss} MiB resident in the loop; SIGTERM to exit ${ended} s ($(echo "$ended < 1" | bc | sed 's/1/ok/;s/0/OVER/'))"
    is_mounted "$mp" && { echo "  the volume is still mounted after SIGTERM"; fusermount3 -u "$mp"; }
    # 3. The xz entries whose dictionary is too large.
    mount_fresh "$tool" "$xz_archive"
    eio=$(python3 "$reader" eio "$mp" x 16)
    eio_again=$(python3 "$reader" eio "$mp" x 16)
    peak=$(status_mib "$pid" VmHWM)
    unmount
    lines=$(grep -c "cannot be read" "$log" || true)
    echo "16 xz entries with a 192 MiB dictionary, read twice: EIO ${eio} and ${eio_again} of 16, ${lines} log lines, peak ${peak} MiB ($(verdict "$peak" 256))"
    grep -m1 "cannot be read" "$log" | sed 's/^/  /' || true
}

run_build "$program" "this build ($build)"
[ -z "${OTHER:-}" ] || run_build "$OTHER/tools/pelto-mount" "other build ($OTHER)"
