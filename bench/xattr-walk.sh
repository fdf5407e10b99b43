#!/usr/bin/env bash
# What serving extended attributes costs a walk: `ls -lR` (cold, then warm) of the
# 100,000-entry archive as it is, and of the same archive with one file carrying an
# extended attribute. On the first the volume tells the kernel once that it has none; on the
# second every ls -l of an entry asks for security.selinux and system.posix_acl_access, a
# round trip each.   bench/xattr-walk.sh [BUILD_DIR]   (RUNS=3 by default, medians reported)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/xattr-walk.sh" tools/pelto-mount "${1:-}"
tool=$program
runs=${RUNS:-3}
work=$(mktemp -d)
cleanup() {
    for m in /Volumes/pelto_plain.xar /Volumes/pelto_xattr.xar; do fusermount3 -u -q "$m" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
"$here/write-many-archive.sh" "$work/plain.xar"
"$here/write-many-archive.sh" "$work/xattr.xar" xattr

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
walk() { local TIMEFORMAT='%R'; { time ls -lR "$1" >/dev/null; } 2>&1; }
for archive in plain xattr; do
    cold=() warm=()
    for _ in $(seq "$runs"); do
        mp="/Volumes/pelto_$archive.xar"
        "$tool" "$work/$archive.xar" > "$work/out" &
        pid=$!
        until grep -q mounted "$work/out"; do sleep 0.01; done
        cold+=("$(walk "$mp")")
        warm+=("$(walk "$mp")")
        fusermount3 -u "$mp"
        wait "$pid"
    done
    printf '%-40s cold %s s, warm %s s\n' "ls -lR, $archive archive:" \
        "$(printf '%s\n' "${cold[@]}" | median)" "$(printf '%s\n' "${warm[@]}" | median)"
done
