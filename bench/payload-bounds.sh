#!/usr/bin/env bash
# The expanded view's memory bounds against hostile payloads, each through pelto-mount
# --expand-full in a process of its own (its VmHWM), with this build and, with
# OTHER=BUILD_DIR, another one, in turns:
#   - one name repeated 262,144 times (write-bounds-cpio.py): a 4,000-byte symbolic link, and
#     a hard-linked file, as a .pkg (gzip) and a .xip (pbzx, 16 MiB chunks): the tree is one
#     entry, and indexing it must peak at <= 256 MiB beside what the pass alone takes (the
#     pbzx pass's chunks in flight, up to 544 MiB: pelto-stream-timer pass, no tree), and
#     within the 640 MiB an indexing process may take;
#   - a 1 GiB file read whole (cat) from a .xip of 64 MiB pbzx chunks and of 16 MiB ones,
#     mounted from the index cache: <= 512 MiB resident, and the seconds.
# Fixtures go once into ${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/bounds (about 5 GB).
#   [OTHER=BUILD_DIR] [RUNS=3] bench/payload-bounds.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/payload-bounds.sh" tools/pelto-mount "${1:-}"
writer="$build/bench/pelto-bench-write-pbzx"
for b in "$build" ${OTHER:+"$OTHER"}; do
    for tool in "$writer" "$b/bench/pelto-stream-timer"; do
        [ -x "$tool" ] || { echo "no $tool: build the project first" >&2; exit 2; }
    done
done
runs=${RUNS:-3}
data=${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/bounds
mkdir -p "$data"
exec 9>"$data/.lock"
flock -n 9 || { echo "another bench/payload-bounds.sh runs on $data" >&2; exit 2; }

made() { [ -s "$1" ] && return 0; shift; "$@"; }
for kind in symlinks hardlinks; do
    made "$data/$kind.cpio" python3 "$here/write-bounds-cpio.py" $kind "$data/$kind.cpio"
    made "$data/$kind.gz" sh -c "gzip -6 -c '$data/$kind.cpio' >'$data/$kind.gz.part' && mv '$data/$kind.gz.part' '$data/$kind.gz'"
    made "$data/$kind.pbzx" sh -c "'$writer' '$data/$kind.cpio' '$data/$kind.pbzx.part' 6 >/dev/null && mv '$data/$kind.pbzx.part' '$data/$kind.pbzx'"
    made "$data/$kind.pkg" python3 "$here/write-payload-archive.py" "$data/$kind.pkg" "com.example.pkg/Payload=$data/$kind.gz"
    made "$data/$kind.xip" python3 "$here/write-payload-archive.py" "$data/$kind.xip" "Content=$data/$kind.pbzx"
done
made "$data/big.cpio" python3 "$here/write-bounds-cpio.py" big "$data/big.cpio"
for mib in 16 64; do
    made "$data/big$mib.pbzx" sh -c "'$writer' '$data/big.cpio' '$data/big$mib.pbzx.part' 6 0 $mib >/dev/null && mv '$data/big$mib.pbzx.part' '$data/big$mib.pbzx'"
    made "$data/big$mib.xip" python3 "$here/write-payload-archive.py" "$data/big$mib.xip" "Content=$data/big$mib.pbzx"
done
cat "$data"/*.pkg "$data"/*.xip >/dev/null  # into the page cache

scratch=$(mktemp -d "$data/scratch.XXXXXX")
cleanup() {
    for m in /Volumes/pelto_*; do fusermount3 -u -q "$m" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

now() { date +%s.%N; }
is_mounted() { grep -qs " $1 " /proc/self/mountinfo; }
status_mib() { awk -v key="$2:" '$1 == key {print int($2 / 1024)}' "/proc/$1/status"; }  # PID VmHWM|VmRSS
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
mount_expanded() {  # TOOL ARCHIVE PAYLOAD CACHE_HOME: until the payload's root lists; sets mp, pid
    mp="/Volumes/pelto_$(basename "$2")"
    XDG_CACHE_HOME="$4" "$1" --expand-full "$2" >"$scratch/out" 2>"$scratch/err" &
    pid=$!
    until ls "$mp/$3/" >/dev/null 2>&1; do
        kill -0 "$pid" 2>/dev/null || { echo "pelto-mount ended before $mp/$3 listed:" >&2; cat "$scratch/err" >&2; exit 1; }
        sleep 0.005
    done
}
unmount() { fusermount3 -u "$mp"; wait "$pid" || true; }

builds=("$build" ${OTHER:+"$(realpath "$OTHER")"})
declare -A peak t
note_peak() { (( $2 > ${peak[$1]:-0} )) && peak[$1]=$2; return 0; }
for _ in $(seq "$runs"); do
    for b in "${builds[@]}"; do
        tool="$b/tools/pelto-mount"
        for kind in symlinks hardlinks; do
            for form in pkg:com.example.pkg/Payload xip:Content; do
                rm -rf "$scratch/cache" && mkdir -p "$scratch/cache"
                mount_expanded "$tool" "$data/$kind.${form%%:*}" "${form#*:}" "$scratch/cache"
                entries=$(ls -A "$mp/${form#*:}" | wc -l)
                [ "$entries" = 1 ] || echo "$b: $kind.${form%%:*} lists $entries entries, not 1" >&2
                note_peak "$b $kind ${form%%:*}" "$(status_mib "$pid" VmHWM)"
                unmount
            done
            read -r _ _ kib < <("$b/bench/pelto-stream-timer" pass "$data/$kind.pbzx" pbzx 0 "$scratch/table")
            note_peak "$b $kind pass" $(( kib / 1024 ))
        done
        for mib in 16 64; do
            rm -rf "$scratch/cache" && mkdir -p "$scratch/cache"
            mount_expanded "$tool" "$data/big$mib.xip" Content "$scratch/cache"
            unmount  # indexed: the next mount reads the index from the cache
            mount_expanded "$tool" "$data/big$mib.xip" Content "$scratch/cache"
            start=$(now)
            cat "$mp/Content/big" >/dev/null
            t[$b $mib]+="$(echo "$(now) - $start" | bc) "
            note_peak "$b read $mib" "$(status_mib "$pid" VmHWM)"
            unmount
        done
    done
done

missed=0
printf '%s rounds, %s cores; peak MiB (VmHWM) of pelto-mount --expand-full\n' "$runs" "$(nproc)"
printf '%-36s %9s %9s %9s %11s\n' "build" "" "pkg gzip" "xip pbzx" "pbzx pass"
for b in "${builds[@]}"; do
    for kind in symlinks hardlinks; do
        printf '%-36s %9s %9s %9s %11s\n' "$b" "$kind" "${peak[$b $kind pkg]}" "${peak[$b $kind xip]}" \
            "${peak[$b $kind pass]}"
        if [ "$b" = "$build" ] && (( ${peak[$b $kind pkg]} > 256 || ${peak[$b $kind xip]} > 640 ||
                                     ${peak[$b $kind xip]} > ${peak[$b $kind pass]} + 256 )); then missed=1; fi
    done
done
printf '\n1 GiB read whole from the cache-mounted .xip: median seconds, peak MiB (bound 512)\n'
printf '%-36s %9s %9s %9s %9s\n' "build" "16 s" "16 MiB" "64 s" "64 MiB"
for b in "${builds[@]}"; do
    printf '%-36s %9.2f %9s %9.2f %9s\n' "$b" "$(median <<<"${t[$b 16]}")" "${peak[$b read 16]}" \
        "$(median <<<"${t[$b 64]}")" "${peak[$b read 64]}"
    if [ "$b" = "$build" ] && (( ${peak[$b read 16]} > 512 || ${peak[$b read 64]} > 512 )); then missed=1; fi
done
exit $missed
