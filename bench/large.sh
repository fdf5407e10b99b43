#!/usr/bin/env bash
# Large-entry benchmark: one big entry read through a pelto volume, against `cat` of the
# archive itself (from the page cache) and `bsdtar -xOf`.
#   bench/large.sh [BUILD_DIR]     (default: build; RUNS=3, medians reported)
# Archives (kept in PELTO_BENCH_DATA when set, else written anew):
#   stored.xar  3 GiB of random bytes, compression=none (like a .xip's Content)
#   gzip.xar    1 GiB of text, gzip (bsdtar's default)
#   xz.xar      the same text, xz (one stream, one block, as bsdtar writes it)
#   bzip2.xar   the same text, bzip2
#   xz-blocks.xar  the same text, xz in blocks of 16 MiB (as xz -T writes it), beside a small file
#   gzip-noise.xar  1 GiB of base64 of random bytes, gzip
# For each, on a fresh mount: the first 4 KiB after the open, the whole sequential read,
# 200 random 64 KiB reads (another fresh mount), and pelto's peak resident memory (VmHWM).
# ENTRIES="gzip xz" times only those (default: all).
# With SPARSE=1 also a 30 GiB stored entry in a sparse archive, read to its end. WRITE_ONLY=1
# only writes the archives (into PELTO_BENCH_DATA).
# As root it runs in a private mount namespace with a tmpfs on /Volumes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/large.sh" tools/pelto-mount "${1:-}"
tool=$program
runs=${RUNS:-3}
pattern="$here/read_pattern.py"

data=${PELTO_BENCH_DATA:-}
scratch=$(mktemp -d)
[ -n "$data" ] || data=$scratch
mkdir -p "$data"
cleanup() {
    for m in /Volumes/pelto_*.xar; do fusermount3 -u -q "$m" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

write_archive() {  # NAME OPTIONS SOURCE-COMMAND
    local name=$1 options=$2
    [ -s "$data/$name.xar" ] && return 0
    echo "writing $name.xar ..." >&2
    mkdir -p "$scratch/src-$name"
    (set +o pipefail; eval "$3") > "$scratch/src-$name/entry"  # head ends what feeds it
    echo "a small file beside the large one" > "$scratch/src-$name/small"
    bsdtar --format=xar --options "$options" -cf "$data/$name.xar" -C "$scratch/src-$name" entry small
    rm -rf "$scratch/src-$name"
}
# Text: the machine's headers and documentation, repeated (about 5:1 in gzip). And base64 of
# random bytes, which is mostly literals to a decoder: the slowest inflate.
text_gib='find /usr/include /usr/share/doc -type f -size -2M -print0 | xargs -0 cat 2>/dev/null |
    head -c 200000000 > "$scratch/seed"; for _ in 1 2 3 4 5 6; do cat "$scratch/seed"; done | head -c 1073741824'
noise_gib='head -c 805306368 /dev/urandom | base64 -w 76'
write_archive stored xar:compression=none 'head -c 3221225472 /dev/urandom'
write_archive gzip xar:compression=gzip "$text_gib"
write_archive xz xar:compression=xz "$text_gib"  # minutes: keep it in PELTO_BENCH_DATA
write_archive bzip2 xar:compression=bzip2 "$text_gib"
write_archive gzip-noise xar:compression=gzip "$noise_gib"
if [ ! -s "$data/xz-blocks.xar" ]; then  # bsdtar writes xz in one block: the text from the xz entry
    echo "writing xz-blocks.xar ..." >&2
    bsdtar -xOf "$data/xz.xar" entry > "$scratch/text"
    xz -T8 --block-size=16MiB -6 -c "$scratch/text" > "$scratch/text.xz"
    python3 "$here/write-encoded-archive.py" "$data/xz-blocks.xar" entry "$scratch/text.xz" "$scratch/text" application/x-xz
    rm -f "$scratch/text" "$scratch/text.xz"
fi
[ "${WRITE_ONLY:-0}" = 1 ] && exit 0

now() { date +%s.%N; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
is_mounted() { grep -qs " $1 " /proc/self/mountinfo; }
peak_mib() { awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$1/status"; }
mount_fresh() {  # ARCHIVE: sets mp and pid
    mp="/Volumes/pelto_$(basename "$1")"
    "$tool" "$1" >/dev/null &
    pid=$!
    until is_mounted "$mp"; do sleep 0.005; done
}
unmount() {
    fusermount3 -u "$mp"
    wait "$pid" || true
}
seconds_of() {  # COMMAND...: wall seconds
    local start; start=$(now); "$@" >/dev/null; since "$start"
}
since() { printf '%.3f\n' "$(echo "$(now) - $1" | bc)"; }
ratio() { [ "$1" = - ] && echo - || printf '%.2f\n' "$(echo "scale=4; $1 / $2" | bc)"; }

ratios=()
printf '%-10s %10s %10s %12s %10s %10s %12s\n' entry "first 4K" whole "200 x 64K" "peak MiB" "cat arch" "bsdtar -xOf"
for name in ${ENTRIES:-stored gzip xz xz-blocks bzip2 gzip-noise}; do
    archive="$data/$name.xar"
    cat "$archive" >/dev/null  # into the page cache
    f=() w=() r=() c=() b=() peak=0
    n=$runs
    for _ in $(seq "$n"); do
        c+=("$(seconds_of cat "$archive")")
        b+=("$(seconds_of bsdtar -xOf "$archive" entry)")
        mount_fresh "$archive"
        f+=("$("$pattern" first "$mp/entry")")
        w+=("$("$pattern" whole "$mp/entry")")
        p=$(peak_mib "$pid"); (( p > peak )) && peak=$p
        unmount
        mount_fresh "$archive"
        r+=("$("$pattern" random "$mp/entry" 200 65536 7 | cut -d' ' -f1)")
        p=$(peak_mib "$pid"); (( p > peak )) && peak=$p
        unmount
    done
    first=$(printf '%s\n' "${f[@]}" | median) whole=$(printf '%s\n' "${w[@]}" | median)
    random=$(printf '%s\n' "${r[@]}" | median) cat_s=$(printf '%s\n' "${c[@]}" | median)
    bsdtar_s=$(printf '%s\n' "${b[@]}" | median)
    printf '%-10s %10s %10s %12s %10s %10s %12s\n' "$name" "$first" "$whole" "$random" "$peak" "$cat_s" "$bsdtar_s"
    ratios+=("$name: whole / cat $(ratio "$whole" "$cat_s"), whole / bsdtar $(ratio "$whole" "$bsdtar_s"), 200 random / whole $(ratio "$random" "$whole")")
    if [ "$name" = stored ]; then
        # The read of the last byte waits for the entry's SHA-1: what that costs by itself.
        s=() && for _ in $(seq "$runs"); do s+=("$(seconds_of openssl dgst -sha1 "$archive")"); done
        sha1_s=$(printf '%s\n' "${s[@]}" | median)
        ratios+=("stored: openssl dgst -sha1 of the archive ${sha1_s} s, whole / that $(ratio "$whole" "$sha1_s")")
        # And SHA-1 from memory alone (openssl speed prints kB/s): the floor itself.
        kbs=$(openssl speed -evp sha1 -bytes 1048576 -seconds 2 2>/dev/null | awk '/^sha1/ {print $2}' | tr -d k)
        floor=$(echo "scale=3; $(stat -c %s "$archive") / ($kbs * 1000)" | bc)
        ratios+=("stored: SHA-1 from memory (openssl speed) ${kbs} kB/s, ${floor} s for the archive, whole / that $(ratio "$whole" "$floor")")
    fi
done
printf '%s\n' "${ratios[@]}"
echo "targets: stored first <= 0.020 s, whole / cat <= 3, peak <= 128 MiB; gzip first <= 0.050 s," \
     "whole / bsdtar <= 0.5, random / whole <= 1.5, peak <= 160 MiB; xz, xz-blocks and bzip2 whole / bsdtar <= 1.0," \
     "random / whole <= 1.5 (xz, xz-blocks and bzip2 keep what they decode in a file under TMPDIR)," \
     "peak <= 160 MiB"

# Sixteen readers of one entry at once, at random offsets: memory follows the entries open,
# not the opens.
for name in stored gzip; do
    mount_fresh "$data/$name.xar"
    start=$(now)
    for i in $(seq 16); do "$pattern" random "$mp/entry" 50 65536 "$i" >/dev/null & done
    wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
    echo "16 readers of the $name entry, 50 x 64 KiB each: $(since "$start") s, peak $(peak_mib "$pid") MiB"
    unmount
done

# While the xz entry is read whole: how long a small file, a listing and a stat of the same
# volume take, and how long SIGTERM takes to end pelto.
mount_fresh "$data/xz.xar"
"$pattern" whole "$mp/entry" >/dev/null 2>&1 &  # its read fails when pelto ends: expected
reader=$!
sleep 0.5
small=$(seconds_of cat "$mp/small")
listing=$(seconds_of ls -l "$mp")
start=$(now)
kill -TERM "$pid"
wait "$pid" || true
ended=$(since "$start")
wait "$reader" 2>/dev/null || true
echo "during a whole read of the xz entry: small file ${small} s, ls -l ${listing} s; SIGTERM to exit ${ended} s"
is_mounted "$mp" && echo "  the volume is still mounted after SIGTERM" && exit 1

if [ "${SPARSE:-0}" = 1 ]; then
    python3 "$here/write-sparse-archive.py" "$scratch/sparse.xar" $((30 << 30))
    mount_fresh "$scratch/sparse.xar"
    start=$(now)
    sum=$(cmp -n $((30 << 30)) "$mp/entry" /dev/zero 2>&1 || true)
    elapsed=$(since "$start")
    echo "30 GiB sparse stored entry: read to its end in $elapsed s, peak $(peak_mib "$pid") MiB, cmp with zeros: ${sum:-identical}"
    unmount
fi
