#!/usr/bin/env bash
# Volume benchmark: pelto against archivemount (Debian) on the same generated archives.
#   bench/volume.sh [BUILD_DIR]      (default: build; RUNS=3 by default, medians reported)
# On a 100,000-entry archive: mounting until the root answers, a full `ls -lR` walk (cold,
# then warm) and peak resident memory. On an archive holding one 250 MB file: reading it
# through the volume, against `bsdtar -xOf` (archivemount gets READ_LIMIT seconds, 60 by
# default). Targets: mount <= 0.15x archivemount, peak memory <= 0.5x, cold walk <= 0.2x,
# the read <= 1.1x bsdtar -xOf. Exit 1 if one is missed. For the cold walk it also shows
# where the time goes: ls's own kernel time cold and warm, and the serving process's CPU. As root it runs in a private
# mount namespace with a tmpfs on /Volumes, so that the machine's /Volumes is not touched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v archivemount >/dev/null || { echo "needs archivemount (apt-get install archivemount)" >&2; exit 2; }
. "$here/common.sh"
bench_start "$here/volume.sh" tools/pelto-mount "${1:-}"
tool=$program
runs=${RUNS:-3}
read_limit=${READ_LIMIT:-60}

work=$(mktemp -d)
cleanup() {
    for m in "$work"/mnt /Volumes/pelto_many.xar /Volumes/pelto_large.xar; do
        fusermount3 -u -q "$m" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

"$here/write-many-archive.sh" "$work/many.xar"
mkdir "$work/large"
# Text from random bytes: it compresses, but not to nothing.
head -c 187500000 /dev/urandom | base64 -w 0 | head -c 250000000 > "$work/large/large.bin"
bsdtar --format=xar -cf "$work/large.xar" -C "$work/large" .
rm -rf "$work/large"

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { echo "scale=3; $1 / $2" | bc; }
is_mounted() { grep -qs " $1 " /proc/self/mountinfo; }
peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# Each mounter mounts ARCHIVE and sets seconds (until the root answers), pid and mp.
mount_pelto() {
    local start
    mp="/Volumes/pelto_$(basename "$1")"
    start=$(now)
    "$tool" "$1" >/dev/null &
    pid=$!
    until is_mounted "$mp"; do sleep 0.005; done
    ls "$mp" >/dev/null
    seconds=$(since "$start")
}
mount_archivemount() {
    local start
    mp="$work/mnt"
    mkdir -p "$mp"
    start=$(now)
    archivemount -o ro "$1" "$mp" 2>/dev/null
    until is_mounted "$mp"; do sleep 0.005; done
    ls "$mp" >/dev/null
    seconds=$(since "$start")
    pid=$(pgrep -n -f "archivemount -o ro $1")
}
# walk: one `ls -lR` of the volume; sets wall and sys (the seconds ls spent in the kernel).
walk() {
    local TIMEFORMAT='%R %S' out
    out=$( { time ls -lR "$mp" >/dev/null; } 2>&1 )
    wall=${out% *} sys=${out#* }
}
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f\n", ($14 + $15) / hz}' "/proc/$1/stat"; }
unmount() {
    fusermount3 -u "$1"
    while is_mounted "$1"; do sleep 0.01; done
}

# The two mounters take turns, run by run, so that both meet the same machine load.
declare -A m c w cs ws serve peak
for _ in $(seq "$runs"); do
    for mounter in pelto archivemount; do
        "mount_$mounter" "$work/many.xar"
        m[$mounter]+="$seconds "
        before=$(cpu_s "$pid")
        walk; c[$mounter]+="$wall " cs[$mounter]+="$sys "
        serve[$mounter]+="$(echo "$(cpu_s "$pid") - $before" | bc) "
        walk; w[$mounter]+="$wall " ws[$mounter]+="$sys "
        kib=$(peak_kib "$pid")
        (( kib > ${peak[$mounter]:-0} )) && peak[$mounter]=$kib
        unmount "$mp"
        [ "$mounter" = pelto ] && wait "$pid"
    done
done
declare -A mount_s cold_s warm_s cold_sys warm_sys serve_s
for mounter in pelto archivemount; do
    mount_s[$mounter]=$(printf '%s\n' ${m[$mounter]} | median)
    cold_s[$mounter]=$(printf '%s\n' ${c[$mounter]} | median)
    warm_s[$mounter]=$(printf '%s\n' ${w[$mounter]} | median)
    cold_sys[$mounter]=$(printf '%s\n' ${cs[$mounter]} | median)
    warm_sys[$mounter]=$(printf '%s\n' ${ws[$mounter]} | median)
    serve_s[$mounter]=$(printf '%s\n' ${serve[$mounter]} | median)
done
# No volume can walk faster cold than warm plus what the kernel adds on the cold walk for
# ls itself (making 100,000 inodes and dentries): a floor that no serving process lowers.
floor=$(echo "${warm_s[pelto]} + ${cold_sys[pelto]} - ${warm_sys[pelto]}" | bc)

r=() b=()
for _ in $(seq "$runs"); do
    # Turns again: bsdtar, then the volume.
    start=$(now); bsdtar -xOf "$work/large.xar" large.bin >/dev/null; b+=("$(since "$start")")
    mount_pelto "$work/large.xar"
    start=$(now); cat "$mp/large.bin" >/dev/null; r+=("$(since "$start")")
    large_peak=$(peak_kib "$pid")
    unmount "$mp"; wait "$pid"
done
read_pelto=$(printf '%s\n' "${r[@]}" | median)
read_bsdtar=$(printf '%s\n' "${b[@]}" | median)
mount_archivemount "$work/large.xar"
start=$(now)
if timeout "$read_limit" cat "$mp/large.bin" >/dev/null; then
    read_archivemount="$(since "$start") s"
else
    read_archivemount="over the ${read_limit} s limit"
fi
fusermount3 -u -z "$mp" || true

mount_ratio=$(ratio "${mount_s[pelto]}" "${mount_s[archivemount]}")
peak_ratio=$(ratio "${peak[pelto]}" "${peak[archivemount]}")
cold_ratio=$(ratio "${cold_s[pelto]}" "${cold_s[archivemount]}")
read_ratio=$(ratio "$read_pelto" "$read_bsdtar")
entries=$(bsdtar -tf "$work/many.xar" | wc -l)
echo "100,000-entry archive ($entries entries, $(( $(stat -c %s "$work/many.xar") / 1000000 )) MB), medians of $runs runs:"
printf '  %-22s %10s %14s\n' "" pelto archivemount
printf '  %-22s %10s %14s   ratio %s (target <= 0.15)\n' "mount until / answers" "${mount_s[pelto]}" "${mount_s[archivemount]}" "$mount_ratio"
printf '  %-22s %10s %14s   ratio %s (target <= 0.2)\n' "ls -lR, cold" "${cold_s[pelto]}" "${cold_s[archivemount]}" "$cold_ratio"
printf '  %-22s %10s %14s\n' "ls -lR, warm" "${warm_s[pelto]}" "${warm_s[archivemount]}"
printf '  %-22s %10s %14s\n' "  ls in kernel, cold" "${cold_sys[pelto]}" "${cold_sys[archivemount]}"
printf '  %-22s %10s %14s\n' "  ls in kernel, warm" "${warm_sys[pelto]}" "${warm_sys[archivemount]}"
printf '  %-22s %10s %14s\n' "  serving CPU, cold" "${serve_s[pelto]}" "${serve_s[archivemount]}"
printf '  %-22s %10s %14s   ratio %s\n' "  cold walk floor" "$floor" "" "$(ratio "$floor" "${cold_s[archivemount]}")"
printf '  %-22s %10s %14s   ratio %s (target <= 0.5)\n' "peak resident, MiB" "$(( ${peak[pelto]} / 1024 ))" "$(( ${peak[archivemount]} / 1024 ))" "$peak_ratio"
echo "one 250 MB file ($(( $(stat -c %s "$work/large.xar") / 1000000 )) MB archive), medians of $runs runs:"
echo "  cat through pelto:   ${read_pelto} s (peak resident $(( large_peak / 1024 )) MiB)"
echo "  bsdtar -xOf:         ${read_bsdtar} s   ratio $read_ratio (target <= 1.1)"
echo "  cat through archivemount: $read_archivemount"
ok=1
for check in "$mount_ratio > 0.15" "$peak_ratio > 0.5" "$cold_ratio > 0.2" "$read_ratio > 1.1"; do
    (( $(echo "$check" | bc) )) && ok=0
done
[ "$ok" = 1 ] && echo "targets met" || { echo "targets missed"; exit 1; }
