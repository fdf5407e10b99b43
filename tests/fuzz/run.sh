#!/usr/bin/env bash
# Runs one fuzzer for a given time on the committed corpus and whatever it finds meanwhile.
#   tests/fuzz/run.sh xar_reader_fuzzer|index_fuzzer|payload_tree_fuzzer|payload_stream_fuzzer|index_cache_fuzzer|bzip2_blocks_fuzzer SECONDS [BUILD_DIR]
# (default: build-fuzz). A target with a corpus of its own (corpus-TARGET) starts from that.
# BUILD_DIR is configured here with clang and -DPELTO_FUZZ=ON. JOBS
# (default 1) runs that many fuzzing processes side by side. An input over 1 s is a hang, one
# that needs more memory than its target may an out-of-memory; either, a crash or a leak stops
# the run with status 1 and leaves the input in ARTIFACTS (default tests/fuzz/findings/).
# MERGE=1 adds the new inputs that reach new code to the committed corpus. Prints the
# executions in total.
#
# Memory: inputs are at most 64 KiB, whose TOC inflates to at most 64.5 MiB (deflate's
# 1032 to 1), so opening one and indexing it may take 1.5 x 64.5 + 64 = 161 MiB. Under ASan,
# with its shadow, redzones, a 32 MiB quarantine and libFuzzer's own, index_fuzzer gets
# 320 MiB. xar_reader_fuzzer also extracts every entry, which a 64 KiB input may make need
# a gigabyte or more (bzip2 of zeros), so it keeps 2 GiB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=$1 seconds=$2
build=$(realpath -m "${3:-"$here/../../build-fuzz"}")
jobs=${JOBS:-1}
artifacts=${ARTIFACTS:-"$here/findings"}
CC=clang CXX=clang++ cmake -S "$here/../.." -B "$build" -G Ninja -DPELTO_FUZZ=ON -DPELTO_BUILD_TESTS=OFF -DPELTO_WERROR=ON >/dev/null
cmake --build "$build" --target "$target" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus="$here/corpus"
[ -d "$here/corpus-$target" ] && corpus="$here/corpus-$target"
mkdir -p "$work/corpus" "$artifacts"
cp "$corpus/"* "$work/corpus/"

case "$target" in
index_fuzzer) rss_mb=320 asan=detect_leaks=1:quarantine_size_mb=32 ;;
*) rss_mb=2048 asan=detect_leaks=1 ;;
esac

status=0
(cd "$work" && ASAN_OPTIONS=$asan "$build/tests/fuzz/$target" \
    -max_total_time="$seconds" -max_len=65536 -timeout=1 -rss_limit_mb="$rss_mb" -print_final_stats=1 \
    -jobs="$jobs" -workers="$jobs" -artifact_prefix="$artifacts/" \
    "$work/corpus" "$corpus" > "$work/log" 2>&1) || status=$?
logs=("$work"/log "$work"/fuzz-*.log)
runs=$(cat "${logs[@]}" 2>/dev/null | awk '/stat::number_of_executed_units/ {s += $2} END {print s + 0}' || true)
grep -hE "^==[0-9]+==ERROR|SUMMARY|Test unit written|ALARM|out-of-memory" "${logs[@]}" 2>/dev/null | sort -u || true
[ "$status" = 0 ] || tail -n 20 "$work/log"
echo "$target: $runs executions in ${seconds} s with $jobs job(s), $(ls "$work/corpus" | wc -l) inputs in the corpus"
if [ "${MERGE:-0}" = 1 ] && [ "$status" = 0 ]; then
    "$build/tests/fuzz/$target" -merge=1 "$corpus" "$work/corpus" >/dev/null 2>&1
    echo "corpus now $(ls "$corpus" | wc -l) inputs"
fi
exit "$status"
