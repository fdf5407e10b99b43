#!/usr/bin/env bash
# The long runs the default tests keep short: 200 mounts and unmounts in a row through the
# host (descriptors, threads, heap and resident memory before and after), and 20 s of 32
# readers plus stat and readdir threads on one volume (every byte checked). Each runs in a
# private mount namespace, as root.
#   tests/soak-and-stress.sh [BUILD_DIR...]   (default: build; e.g. build build-tsan)
# ROUNDS and STRESS_SECONDS change the lengths.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
status=0
for build in "${@:-build}"; do
    tests=$(realpath "$build")/tests/pelto_volume_tests
    [ -x "$tests" ] || { echo "no $tests: build the tests first" >&2; exit 2; }
    echo "== $build"
    for run in "PELTO_SOAK_ROUNDS=${ROUNDS:-200} --gtest_filter=*LeaveNothingBehind*" \
               "PELTO_STRESS_SECONDS=${STRESS_SECONDS:-20} --gtest_filter=VolumeStress.*"; do
        read -r variable filter <<< "$run"
        env "$variable" PELTO_REQUIRE_FUSE=1 TSAN_OPTIONS="halt_on_error=1 suppressions=$here/tsan.supp" "$here/support/in-mount-namespace.sh" "$tests" "$filter" \
            > /tmp/pelto-long-run.$$ 2>&1 || status=1
        grep -E "^(soak|stress):|Failure|FAILED|WARNING: ThreadSanitizer" /tmp/pelto-long-run.$$ || true
    done
done
rm -f /tmp/pelto-long-run.$$
exit $status
