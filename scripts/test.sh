#!/usr/bin/env bash
# Installs what is missing, then checks that clang builds everything cleanly, and builds and
# runs every test: once with g++, once under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the volume tests and the reader's stress test once more under ThreadSanitizer; then
# both fuzzers for a minute each on the committed corpus. Volume tests need root and
# /dev/fuse; elsewhere they skip, unless PELTO_REQUIRE_FUSE=1 makes that a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DPELTO_BUILD_TESTS=ON -DPELTO_WERROR=ON
cmake --build build-clang -j "$jobs"

cmake -S . -B build -G Ninja -DPELTO_BUILD_TESTS=ON -DPELTO_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DPELTO_BUILD_TESTS=ON -DPELTO_WERROR=ON -DPELTO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DPELTO_BUILD_TESTS=ON -DPELTO_WERROR=ON -DPELTO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-tsan -j "$jobs" --target pelto_volume_tests pelto_reader_stress_tests
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'volume|reader-stress'

for fuzzer in xar_reader_fuzzer index_fuzzer; do
    tests/fuzz/run.sh "$fuzzer" "${FUZZ_SECONDS:-60}" build-fuzz
done
