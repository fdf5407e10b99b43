#!/usr/bin/env bash
# Installer payloads benchmark: an Xcode-shaped .xip (a pbzx Content) and a .pkg (a gzip'd
# Payload) of one 6.3 GB cpio of about 310,000 entries, read through pelto's expanded view
# (pelto-mount --expand-full), against what Linux users run today to get at the same tree.
#   bench/payload.sh [BUILD_DIR]     (default: build; RUNS=3 rounds, medians reported)
# The data (about 14 GB, written once by write-payload-data.sh from this machine's /usr)
# stays in ${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/payload; scratch extractions go under
# it too and are removed after each. In every round each program runs once, in turns, from
# warm caches (every input is read once before the first round). Rows:
#   the bench's pbzx decoder on every core and on one (the floor of a whole read), decoder |
#   cpio -idm, gzip -dc | cpio -idm, igzip -dc; pelto's first mount (empty cache: a fresh
#   XDG_CACHE_HOME) and second mount until the payload's root lists, a small file's first
#   byte deep in the tree on a fresh mount, tar | wc -c of a 1 GB folder and of the whole
#   volume, and pelto's memory: peak while indexing, resident once idle, peak during the
#   whole-volume tar. The tar bytes are compared once with those of the cpio extraction, and
#   a few files with cmp. Exit 1 if a target is missed.
# As root it runs in a private mount namespace with a tmpfs on /Volumes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/payload.sh" tools/pelto-mount "${1:-}"
tool=$program
decoder="$build/bench/pelto-bench-decode-pbzx"
[ -x "$decoder" ] || { echo "no $decoder: build the project first" >&2; exit 2; }
runs=${RUNS:-3}
data=${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/payload

mkdir -p "$data"
exec 9>"$data/.lock"  # two runs at once would time each other
flock -n 9 || { echo "another bench/payload.sh runs on $data" >&2; exit 2; }
"$here/write-payload-data.sh" "$build" "$data"
scratch=$(mktemp -d "$data/scratch.XXXXXX")
cleanup() {
    for m in /Volumes/pelto_*; do fusermount3 -u -q "$m" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

xip="$data/Xcode.xip" pkg="$data/Example.pkg"
small=$(cat "$data/small-file.txt")
folder=Xcode.app/Contents/Developer/usr/lib/x86_64-linux-gnu  # about 1 GB
# Two names of one file, each in a Python tree hard-linked to the other.
linked=$(grep -m1 '/LLDB.framework/.*\.py$' "$data/tree.list" | cut -c3-)
linked_too=${linked/"LLDB.framework/Versions/A/Resources/Python"/"Python3.framework/Versions/3.11"}
chunks=$(( ($(stat -c %s "$data/tree.cpio") + (16 << 20) - 1) / (16 << 20) ))

now() { date +%s.%N; }
since() { printf '%.3f\n' "$(echo "$(now) - $1" | bc)"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
is_mounted() { grep -qs " $1 " /proc/self/mountinfo; }
status_mib() { awk -v key="$2:" '$1 == key {print int($2 / 1024)}' "/proc/$1/status"; }  # PID VmHWM|VmRSS
ratio() { printf '%.2f\n' "$(echo "scale=4; $1 / $2" | bc)"; }
mb() { echo $(( $1 / 1000000 )); }
declare -A t   # row -> the seconds of each round
declare -A peak
time_row() {  # ROW SHELL-COMMAND: one round's seconds
    local start; start=$(now)
    eval "$2"
    t[$1]+="$(since "$start") "
}
extract() {  # ROW PRODUCER: the producer's cpio stream extracted into the scratch tree
    mkdir -p "$scratch/tree"
    time_row "$1" "$2 | (cd '$scratch/tree' && cpio -idm --quiet 2>'$scratch/cpio.log')"
    [ -s "$scratch/cpio.log" ] && { echo "cpio -idm complained:" >&2; head -5 "$scratch/cpio.log" >&2; }
    return 0
}
drop_extraction() { rm -rf "$scratch/tree" "$scratch/cpio.log"; sync; }
# A pipe: GNU tar skips file data into /dev/null. ORDER_FROM, when given, is a tree whose
# walk order tar follows: a hard link set is stored under the first of its names that tar
# meets, so two trees listed in different orders differ in bytes by the longer names alone.
# (Not tar --sort=name through the volume: that reads a payload out of its stream order.)
tar_bytes() {  # DIR [ORDER_FROM]
    if [ -z "${2:-}" ]; then tar cf - -C "$1" . | wc -c; return; fi
    (cd "$2" && find .) | tar cf - -C "$1" --no-recursion -T - | wc -c
}

# The expanded view landed when the tool takes the option and goes on to the archive.
probe=$("$tool" --expand-full "$data/no-such-archive" 2>&1 || true)
expanded=0 && [[ $probe == *"cannot open"* ]] && expanded=1

wait_for() {  # WHAT TEST-COMMAND: polls while pelto-mount ($pid) runs
    until eval "$2"; do
        kill -0 "$pid" 2>/dev/null || { echo "pelto-mount ended before $1" >&2; exit 1; }
        sleep 0.005
    done
}
mount_default() {  # ARCHIVE: sets mp and pid
    mp="/Volumes/pelto_$(basename "$1")"
    "$tool" "$1" >/dev/null &
    pid=$!
    wait_for "$mp was mounted" 'is_mounted "$mp"'
}
mount_expanded() {  # ARCHIVE PAYLOAD CACHE_HOME: until the payload's root lists; sets mp, pid, seconds
    local start; start=$(now)
    mp="/Volumes/pelto_$(basename "$1")"
    XDG_CACHE_HOME="$3" "$tool" --expand-full "$1" >/dev/null &
    pid=$!
    local root="$mp/$2/"
    wait_for "$root listed" 'ls "$root" >/dev/null 2>&1'
    seconds=$(since "$start")
}
unmount() { fusermount3 -u "$mp"; wait "$pid" || true; }
note_peak() {  # KEY MIB: the largest over the rounds
    (( $2 > ${peak[$1]:-0} )) && peak[$1]=$2
    return 0
}

# Once: pelto's default view serves each payload's bytes as they are in the archive.
mount_default "$xip"
cmp "$mp/Content" "$data/Content.pbzx" && echo "default view: Xcode.xip's Content is the pbzx stream, byte for byte"
unmount
mount_default "$pkg"
cmp "$mp/com.example.pkg/Payload" "$data/Payload.gz" && echo "default view: Example.pkg's Payload is the gzip stream, byte for byte"
unmount

# pelto's rows for one archive, one round: KIND ARCHIVE PAYLOAD
pelto_round() {
    local kind=$1 archive=$2 payload=$3 cache="$scratch/cache-$1"
    rm -rf "$cache" && mkdir -p "$cache"
    mount_expanded "$archive" "$payload" "$cache"
    t[$kind first mount]+="$seconds "
    note_peak "$kind indexing" "$(status_mib "$pid" VmHWM)"
    sleep 2
    note_peak "$kind idle" "$(status_mib "$pid" VmRSS)"
    unmount
    mount_expanded "$archive" "$payload" "$cache"
    t[$kind second mount]+="$seconds "
    time_row "$kind first byte" "head -c1 '$mp/$payload/$small' >/dev/null"
    unmount
    mount_expanded "$archive" "$payload" "$cache"
    time_row "$kind tar folder" "tar cf - -C '$mp/$payload/$folder' . | wc -c > '$scratch/$kind-folder.bytes'"
    unmount
    mount_expanded "$archive" "$payload" "$cache"
    time_row "$kind tar volume" "tar cf - -C '$mp' . | wc -c > '$scratch/$kind-volume.bytes'"
    note_peak "$kind tar" "$(status_mib "$pid" VmHWM)"
    unmount
}

# Once, beside the first extraction: what tar and cmp see in the volume against the tree
# cpio wrote. KIND ARCHIVE PAYLOAD
compare_with_extraction() {
    local kind=$1 archive=$2 payload=$3 cache="$scratch/cache-$1" at largest link
    mount_expanded "$archive" "$payload" "$cache"
    at="$mp/$payload"
    echo "$kind: tar | wc -c of the payload: volume $(tar_bytes "$at"), cpio's extraction in the volume's order" \
         "$(tar_bytes "$scratch/tree" "$at"), in its own $(tar_bytes "$scratch/tree")"
    echo "$kind: tar | wc -c of $folder: volume $(tar_bytes "$at/$folder"), extraction $(tar_bytes "$scratch/tree/$folder")"
    largest=$(find "$scratch/tree" -type f -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2-)
    link=$(find "$scratch/tree" -type l -printf '%P\n' -quit)
    for file in "$small" "$largest" "$linked"; do
        cmp "$at/$file" "$scratch/tree/$file" && echo "$kind: cmp $file: same"
    done
    echo "$kind: symbolic link $link: volume -> $(readlink "$at/$link"), extraction -> $(readlink "$scratch/tree/$link")"
    echo "$kind: hard link $linked: $(stat -c 'links %h' "$at/$linked") in the volume, $(stat -c 'links %h' "$scratch/tree/$linked") extracted;" \
        "its two names share an inode in the volume: $( [ "$(stat -c %i "$at/$linked")" = "$(stat -c %i "$at/$linked_too")" ] && echo yes || echo no)"
    unmount
}

echo "warming the caches ..."
cat "$xip" "$pkg" "$data/Content.pbzx" "$data/Payload.gz" >/dev/null
[ "$expanded" = 1 ] || echo "pelto rows skipped: this build's pelto-mount has no --expand-full yet"
for round in $(seq "$runs"); do
    echo "round $round of $runs ..."
    time_row "decode all" "'$decoder' '$data/Content.pbzx' >/dev/null"
    time_row "decode one" "'$decoder' -j 1 '$data/Content.pbzx' >/dev/null"
    extract "decoder cpio" "'$decoder' '$data/Content.pbzx'"
    if [ "$round" = 1 ] && [ "$expanded" = 1 ]; then
        compare_with_extraction xip "$xip" Content
        compare_with_extraction pkg "$pkg" com.example.pkg/Payload
    fi
    drop_extraction
    if [ "$expanded" = 1 ]; then pelto_round xip "$xip" Content; fi
    extract "gzip cpio" "gzip -dc '$data/Payload.gz'"
    drop_extraction
    time_row "igzip" "igzip -dc '$data/Payload.gz' >/dev/null"
    if [ "$expanded" = 1 ]; then pelto_round pkg "$pkg" com.example.pkg/Payload; fi
done

m() { printf '%s\n' "${t[$1]:-}" | median; }
missed=()
row() {  # LABEL FIGURE [TARGET-TEXT BAD-IF (a bc expression, true when missed)]
    if [ -z "$2" ]; then
        printf '  %-46s %10s\n' "$1" skipped
        return
    fi
    printf '  %-46s %10s   %s\n' "$1" "$2" "${3:-}"
    if [ -n "${4:-}" ] && (( $(echo "$4" | bc) )); then missed+=("$1"); fi
    return 0
}
pelto_row() {  # LABEL KEY TARGET-TEXT BAD-IF-TEMPLATE (X stands for the figure)
    local figure; figure=$( [ "$expanded" = 1 ] && m "$2" || true)
    local bad=${4:-}
    row "$1" "$figure" "$3" "${bad//X/$figure}"
}
memory_row() {  # LABEL KEY TARGET-MIB
    local figure=${peak[$2]:-}
    [ -z "$figure" ] && { row "$1" ""; return; }
    if [ -n "$3" ]; then row "$1" "$figure" "target <= $3" "$figure > $3"; else row "$1" "$figure"; fi
}
bytes_of() { [ -s "$scratch/$1.bytes" ] && cat "$scratch/$1.bytes" || true; }

floor=$(m "decode all") one=$(m "decode one") igzip_s=$(m igzip)
chunk=$(echo "scale=4; $one / $chunks" | bc)
echo
echo "Xcode.xip: a $(mb "$(stat -c %s "$data/tree.cpio")") MB cpio of $(wc -l < "$data/tree.list") entries," \
     "Content $(mb "$(stat -c %s "$data/Content.pbzx")") MB of pbzx in $chunks chunks of 16 MiB;" \
     "Example.pkg: Payload $(mb "$(stat -c %s "$data/Payload.gz")") MB of gzip."
echo "Seconds, medians of $runs rounds, programs in turns, caches warm; $(nproc) cores."
echo "xip:"
row "pbzx decode, every core, to /dev/null (floor)" "$floor"
row "pbzx decode, one core" "$one" "$(ratio "$one" "$floor")x the floor"
row "  one chunk's decode (one core / $chunks)" "$(printf '%.3f' "$chunk")"
row "decoder | cpio -idm" "$(m "decoder cpio")" "$(ratio "$(m "decoder cpio")" "$floor")x the floor"
pelto_row "pelto first mount (empty cache)" "xip first mount" "target <= 1.25x the floor = $(echo "scale=3; 1.25 * $floor" | bc)" "X > 1.25 * $floor"
pelto_row "pelto second mount" "xip second mount" "target <= 0.5" "X > 0.5"
pelto_row "pelto first byte of $(basename "$small")" "xip first byte" "target <= 1.5x one chunk = $(echo "scale=3; 1.5 * $chunk" | bc)" "X > 1.5 * $chunk"
pelto_row "pelto tar | wc -c, $(basename "$folder")/" "xip tar folder" "$(bytes_of xip-folder) bytes"
pelto_row "pelto tar | wc -c, whole volume" "xip tar volume" "$(bytes_of xip-volume) bytes; target <= 1.5x the floor = $(echo "scale=3; 1.5 * $floor" | bc)" "X > 1.5 * $floor"
memory_row "pelto peak while indexing, MiB" "xip indexing" 640
memory_row "pelto resident mounted idle, MiB" "xip idle" 160
memory_row "pelto peak during the whole-volume tar, MiB" "xip tar" 512
echo "pkg:"
row "gzip -dc | cpio -idm" "$(m "gzip cpio")"
row "igzip -dc to /dev/null" "$igzip_s"
pelto_row "pelto first mount (empty cache)" "pkg first mount" "target <= 1.2x igzip -dc = $(echo "scale=3; 1.2 * $igzip_s" | bc)" "X > 1.2 * $igzip_s"
pelto_row "pelto second mount" "pkg second mount" "target <= 0.5" "X > 0.5"
pelto_row "pelto first byte of $(basename "$small")" "pkg first byte" "target <= 0.050" "X > 0.050"
pelto_row "pelto tar | wc -c, $(basename "$folder")/" "pkg tar folder" "$(bytes_of pkg-folder) bytes"
pelto_row "pelto tar | wc -c, whole volume" "pkg tar volume" "$(bytes_of pkg-volume) bytes"
memory_row "pelto peak while indexing, MiB" "pkg indexing" ""
memory_row "pelto resident mounted idle, MiB" "pkg idle" ""
memory_row "pelto peak during the whole-volume tar, MiB" "pkg tar" ""
[ "$expanded" = 1 ] || { echo "pelto rows skipped: this build's pelto-mount has no --expand-full yet"; exit 0; }
[ ${#missed[@]} -eq 0 ] && echo "targets met" || { echo "targets missed: $(IFS=,; echo "${missed[*]}")"; exit 1; }
