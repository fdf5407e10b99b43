#!/usr/bin/env bash
# A payload's decoded stream alone (no tree, no volume): the indexing pass, a first small
# read and a whole forward read, for the pbzx and the gzip payload of bench/payload.sh's data
# (written once by write-payload-data.sh), against their floors:
#   bench/stream.sh [BUILD_DIR]      (default: build; RUNS=3 rounds, in turns, min and median)
#   pbzx: every chunk decoded on every core to /dev/null (pelto-bench-decode-pbzx), then
#         the pass (target: within 1.25x), peak memory (target: about 640 MiB);
#   gzip: igzip -dc > /dev/null, then the pass (target: within 1.2x);
#   both: 20 small reads each on a freshly loaded stream (slowest, median), and the whole
#         stream read front to back in 1 MiB reads (seconds, peak memory).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
timer="$build/bench/pelto-stream-timer" decoder="$build/bench/pelto-bench-decode-pbzx"
for tool in "$timer" "$decoder"; do [ -x "$tool" ] || { echo "no $tool: build the project first" >&2; exit 2; }; done
command -v igzip >/dev/null || { echo "no igzip: apt-get install isal" >&2; exit 2; }
runs=${RUNS:-3}
data=${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/payload
"$here/write-payload-data.sh" "$build" "$data"
tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT

seconds_of() { local start; start=$(date +%s.%N); "$@" >/dev/null; printf "%.3f\n" "$(echo "$(date +%s.%N) - $start" | bc)"; }
stats() { sort -g | awk '{v[NR]=$1} END {printf "%s %s", v[1], v[int((NR+1)/2)]}'; }  # min median

cat "$data/Content.pbzx" "$data/Payload.gz" >/dev/null  # into the page cache
declare -A t peak
for _ in $(seq "$runs"); do
    t[floor pbzx]+="$(seconds_of "$decoder" "$data/Content.pbzx") "
    t[floor gzip]+="$(seconds_of igzip -dc "$data/Payload.gz") "
    for w in pbzx gzip; do
        file=$data/Content.pbzx; [ $w = gzip ] && file=$data/Payload.gz
        read -r s _ rss < <("$timer" pass "$file" $w 0 "$tables/$w")
        t[pass $w]+="$s "; (( rss > ${peak[pass $w]:-0} )) && peak[pass $w]=$rss
        read -r slowest median rss < <("$timer" first "$file" "$tables/$w" 20)
        t[first $w]+="$median " t[slowest $w]+="$slowest "
        read -r s _ rss < <("$timer" forward "$file" "$tables/$w")
        t[forward $w]+="$s "; (( rss > ${peak[forward $w]:-0} )) && peak[forward $w]=$rss
    done
done
row() { printf '%-34s %8s %8s %9s\n' "$1" $(tr ' ' '\n' <<<"${t[$2]}" | grep . | stats) "${3:-}"; }
printf '%-34s %8s %8s %9s\n' "" min median "peak MiB"
for w in pbzx gzip; do
    row "$w: decoding alone (the floor)" "floor $w"
    row "$w: the indexing pass" "pass $w" $(( ${peak[pass $w]} / 1024 ))
    row "$w: a small read, fresh (median)" "first $w"
    row "$w: a small read, fresh (slowest)" "slowest $w"
    row "$w: the whole stream read forward" "forward $w" $(( ${peak[forward $w]} / 1024 ))
done
