#!/usr/bin/env bash
# A 1 GB folder of bench/payload.sh's .xip read by tar in the payload's own order and in
# name order (tar --sort=name, which jumps about the stream), on a fresh mount whose index
# is cached, with this build and, with OTHER=BUILD_DIR, another one, in turns.
#   [OTHER=BUILD_DIR] bench/payload-order.sh [BUILD_DIR]   (run bench/payload.sh once first)
set -euo pipefail
build=$(realpath "${1:-build}")
data=${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/payload
[ -f "$data/Xcode.xip" ] || { echo "no $data/Xcode.xip: run bench/payload.sh first" >&2; exit 2; }
folder=Xcode.app/Contents/Developer/usr/lib/x86_64-linux-gnu
export XDG_CACHE_HOME=$(mktemp -d)
trap 'fusermount3 -u -q /Volumes/pelto_Xcode.xip 2>/dev/null || true; rm -rf "$XDG_CACHE_HOME"' EXIT

timed_tar() {  # BUILD [TAR_OPTION]: seconds for tar | wc -c of the folder
    local log=$XDG_CACHE_HOME/mount.log
    "$1/tools/pelto-mount" --expand-full "$data/Xcode.xip" >"$log" 2>&1 &
    for _ in $(seq 600); do grep -q mounted "$log" && break; sleep 0.1; done
    local start=$EPOCHREALTIME
    (cd /Volumes/pelto_Xcode.xip/Content && tar ${2:-} -cf - "$folder" | wc -c >/dev/null)
    echo "$EPOCHREALTIME - $start" | bc
    fusermount3 -u /Volumes/pelto_Xcode.xip
    wait
}
timed_tar "$build" >/dev/null  # the index into the cache, the archive into the page cache
for b in "$build" ${OTHER:+"$(realpath "$OTHER")"}; do
    printf '%s: stream order %.2f s, name order %.2f s\n' "$b" "$(timed_tar "$b")" "$(timed_tar "$b" --sort=name)"
done
