#!/usr/bin/env bash
# The pbzx indexing pass on chunks of xz -9 (a 64 MiB dictionary) against xz -6 (8 MiB), and
# the whole stream read forward after it: seconds and peak memory (pelto-stream-timer pass
# and forward, the stream alone, no tree), on every core, with this build and, with
# OTHER=BUILD_DIR, another one, in turns; the pass must stay within the 640 MiB an indexing
# process may take. The first SIZE_MIB (default 2048) of bench/
# payload.sh's cpio, written once per preset into ${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/
# pbzx-dictionary (xz -9 on 6 threads: its encoder takes ~674 MiB a thread).
#   [OTHER=BUILD_DIR] [RUNS=3] [SIZE_MIB=2048] bench/pbzx-dictionary.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
timer="$build/bench/pelto-stream-timer" writer="$build/bench/pelto-bench-write-pbzx"
for tool in "$timer" "$writer"; do [ -x "$tool" ] || { echo "no $tool: build the project first" >&2; exit 2; }; done
bench=${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}
cpio=$bench/payload/tree.cpio
[ -f "$cpio" ] || { echo "no $cpio: run bench/payload.sh first" >&2; exit 2; }
size=${SIZE_MIB:-2048} runs=${RUNS:-3}
data=$bench/pbzx-dictionary
mkdir -p "$data"
for preset in 6 9; do
    out=$data/xz$preset-$size.pbzx
    [ -s "$out" ] && continue
    head -c $((size << 20)) "$cpio" >"$data/part.cpio"
    "$writer" "$data/part.cpio" "$out.part" $preset 6 >/dev/null
    mv "$out.part" "$out"
    rm -f "$data/part.cpio"
done

cat "$data"/xz?-"$size".pbzx >/dev/null  # into the page cache
builds=("$build" ${OTHER:+"$(realpath "$OTHER")"})
declare -A t peak
for _ in $(seq "$runs"); do
    for preset in 6 9; do
        for b in "${builds[@]}"; do
            read -r s _ rss < <("$b/bench/pelto-stream-timer" pass "$data/xz$preset-$size.pbzx" pbzx 0 "$data/table")
            t[$b $preset]+="$s "
            (( rss > ${peak[$b $preset]:-0} )) && peak[$b $preset]=$rss
            read -r s _ rss < <("$b/bench/pelto-stream-timer" forward "$data/xz$preset-$size.pbzx" "$data/table")
            t[$b $preset forward]+="$s "
            (( rss > ${peak[$b $preset forward]:-0} )) && peak[$b $preset forward]=$rss
        done
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
missed=0
printf '%s MiB of cpio in 16 MiB chunks, %s rounds, %s cores\n' "$size" "$runs" "$(nproc)"
printf '%-8s %-40s %8s %9s %10s %9s\n' preset build "pass s" "peak MiB" "forward s" "peak MiB"
for preset in 6 9; do
    for b in "${builds[@]}"; do
        mib=$(( ${peak[$b $preset]} / 1024 ))
        printf 'xz -%-4s %-40s %8s %9s %10s %9s\n' "$preset" "$b" "$(median <<<"${t[$b $preset]}")" "$mib" \
            "$(median <<<"${t[$b $preset forward]}")" $(( ${peak[$b $preset forward]} / 1024 ))
        [ "$b" = "$build" ] && (( mib > 640 )) && missed=1
    done
done
rm -f "$data/table"
exit $missed
