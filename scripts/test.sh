#!/usr/bin/env bash
# Installs what is missing, then checks that clang builds everything cleanly, and builds and
# runs every test: once with g++, once under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the volume, reader-stress and payload tests once more under ThreadSanitizer; then the
# fuzzers for a minute each on the committed corpus. Volume tests need root and /dev/fuse;
# elsewhere they skip, unless PELTO_REQUIRE_FUSE=1 makes that a failure.
#
# Each stage prints one line; the whole log of a stage that fails follows its line, and every
# stage's log stays in test-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" >test-packages.log 2>&1 ||
    { cat test-packages.log; exit 1; }
rm -f test-packages.log
jobs=$(nproc)
logs=test-logs
rm -rf "$logs" && mkdir -p "$logs"

# stage NAME COMMAND...: runs it with its output in test-logs/NAME.log.
stage() {
    local name=$1 started=$SECONDS
    shift
    if "$@" >"$logs/$name.log" 2>&1; then
        echo "$name: ok in $((SECONDS - started)) s$(outcome "$logs/$name.log")"
    else
        echo "$name: FAILED after $((SECONDS - started)) s; its log ($logs/$name.log):"
        cat "$logs/$name.log"
        exit 1
    fi
}
# What a passing stage's log says in the end: ctest's count, a fuzzer's executions.
outcome() {
    local line
    line=$(grep -hE "tests passed|executions in" "$1" | tail -n 1 || true)
    [ -n "$line" ] && echo " ($line)"
    return 0
}
# build DIR [CMAKE_ARGS...] [-- TARGETS...]
build() {
    local dir=$1 configure=() targets=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
    [ $# -gt 0 ] && shift && targets=(--target "$@")
    cmake -S . -B "$dir" -G Ninja -DPELTO_BUILD_TESTS=ON -DPELTO_WERROR=ON "${configure[@]}" &&
        cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

clang_build() { CC=clang CXX=clang++ build build-clang; }
stage clang-build clang_build

stage gcc-build build build
stage gcc-tests ctest --test-dir build --output-on-failure -j "$jobs"

stage sanitize-build build build-sanitize -DPELTO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
stage sanitize-tests ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

tsan_tests=(pelto_volume_tests pelto_reader_stress_tests pelto_payload_tests)
stage tsan-build build build-tsan -DPELTO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -- "${tsan_tests[@]}"
stage tsan-tests ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'volume|reader-stress|payload'

for fuzzer in xar_reader_fuzzer index_fuzzer payload_tree_fuzzer payload_stream_fuzzer index_cache_fuzzer bzip2_blocks_fuzzer; do
    stage "fuzz-$fuzzer" tests/fuzz/run.sh "$fuzzer" "${FUZZ_SECONDS:-60}" build-fuzz
done
echo "every stage passed"
