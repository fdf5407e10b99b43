#!/usr/bin/env bash
# Installer payloads benchmark: an Xcode-shaped .xip (a pbzx Content) and a .pkg (a gzip'd
# Payload) of one 6.3 GB cpio of about 310,000 entries, read through pelto's expanded view
# (pelto-mount --expand-full), against what Linux users run today to get at the same tree.
#   bench/payload.sh [BUILD_DIR]     (default: build; RUNS=3 rounds, medians reported;
#                                     ORDERS_ONLY=1: only the read-order rows and their floors)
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
#   a few files with cmp.
# Read orders (a tree extracted once from tree.cpio stands for the files on disk):
#   2,000 small files picked at random (fixed seed) read by one cat after another, on a
#   fresh mount with the index cached and right after a first mount lists; the whole
#   volume's tar against the extracted tree's (warm, and each after reading 8 GB of other
#   files), and a second walk on the same mount; the 1 GB folder by tar --sort=name and by
#   rsync -a (against the extracted folder's); pelto's peak during these, and the largest
#   its unlinked files under ${TMPDIR:-/tmp} grew to (sampled every 0.5 s). Once a run: the
#   .xip read with TMPDIR on a 64 MiB tmpfs, cmp'd, and the tmpfs empty after.
# Exit 1 if a target is missed.
# As root it runs in a private mount namespace with a tmpfs on /Volumes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/payload.sh" tools/pelto-mount "${1:-}"
tool=$program
decoder="$build/bench/pelto-bench-decode-pbzx"
[ -x "$decoder" ] || { echo "no $decoder: build the project first" >&2; exit 2; }
runs=${RUNS:-3}
orders_only=${ORDERS_ONLY:-0}
tmp=$(realpath "${TMPDIR:-/tmp}")  # where pelto's unlinked files go
data=${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/payload

mkdir -p "$data"
exec 9>"$data/.lock"  # two runs at once would time each other
flock -n 9 || { echo "another bench/payload.sh runs on $data" >&2; exit 2; }
"$here/write-payload-data.sh" "$build" "$data"
scratch=$(mktemp -d "$data/scratch.XXXXXX")
cleanup() {
    for m in /Volumes/pelto_*; do fusermount3 -u -q "$m" 2>/dev/null || true; done
    if [ -n "${small_tmpdir:-}" ]; then umount "$small_tmpdir" 2>/dev/null || true; fi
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
ratio() { [ -n "$1" ] && [ -n "$2" ] && printf '%.2f\n' "$(echo "scale=4; $1 / $2" | bc)" || true; }
scaled() { [ -n "$2" ] && printf '%.3f\n' "$(echo "$1 * $2" | bc)" || true; }  # FACTOR SECONDS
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
        kill -0 "$pid" 2>/dev/null || { echo "pelto-mount ended before $1" >&2; [ -n "${soft_mount:-}" ] && return 1; exit 1; }
        sleep 0.005
    done
}
mount_default() {  # ARCHIVE: sets mp and pid
    mp="/Volumes/pelto_$(basename "$1")"
    "$tool" "$1" >/dev/null &
    pid=$!
    wait_for "$mp was mounted" 'is_mounted "$mp"'
}
# pelto's unlinked files under DIR, as "BYTES WHERE": their allocated bytes summed, and the
# directory of the last one (WHERE is "-" when there is none).
store_now() {  # PID DIR
    local fd link bytes=0 where=- b bs
    while IFS=$'\t' read -r fd link; do
        read -r b bs < <(stat -L -c '%b %B' "$fd" 2>/dev/null || echo 0 0)
        bytes=$(( bytes + b * bs ))
        link=${link% (deleted)}
        where=${link%/*}
    done < <(find "/proc/$1/fd" -mindepth 1 -lname "$2/* (deleted)" -printf '%p\t%l\n' 2>/dev/null || true)
    echo "$bytes $where"
}
sample_store() {  # PID DIR OUT: the largest store_now, every 0.5 s while PID runs
    local most=0 bytes where
    while kill -0 "$1" 2>/dev/null; do
        read -r bytes where < <(store_now "$1" "$2")
        if (( bytes > most )); then most=$bytes; echo "$bytes $where" > "$3"; fi
        sleep 0.5
    done
}
declare -A store store_in  # "ARCHIVE DIR" -> the largest over the mounts, and where it was
sampler="" lingering=0
mount_expanded() {  # ARCHIVE PAYLOAD CACHE_HOME [TMPDIR]: until the payload's root lists; sets mp, pid, seconds
    local start; start=$(now)
    mp="/Volumes/pelto_$(basename "$1")"
    store_key="$(basename "$1") ${4:-$tmp}"
    TMPDIR="${4:-$tmp}" XDG_CACHE_HOME="$3" "$tool" --expand-full "$1" >/dev/null &
    pid=$!
    rm -f "$scratch/store.sample"
    sample_store "$pid" "${4:-$tmp}" "$scratch/store.sample" &
    sampler=$!
    local root="$mp/$2/"
    wait_for "$root listed" 'ls "$root" >/dev/null 2>&1' || return 1
    seconds=$(since "$start")
}
unmount() {
    local bytes=0 where=- last
    if [ -n "$sampler" ]; then
        last=$(store_now "$pid" "${store_key#* }")
        fusermount3 -u "$mp"; wait "$pid" || true
        wait "$sampler" || true
        sampler=""
        [ -s "$scratch/store.sample" ] && read -r bytes where < "$scratch/store.sample"
        (( ${last% *} > bytes )) && { bytes=${last% *}; where=${last#* }; }
        if (( bytes >= ${store[$store_key]:-0} )); then store[$store_key]=$bytes; store_in[$store_key]=$where; fi
    else
        fusermount3 -u "$mp"; wait "$pid" || true
    fi
    [ -d "/proc/$pid" ] && lingering=$(( lingering + 1 ))
    return 0
}
note_peak() {  # KEY MIB: the largest over the rounds
    (( $2 > ${peak[$1]:-0} )) && peak[$1]=$2
    return 0
}

# Once: the tree the read-order rows set against the volume's, and the 2,000 small files
# they read, picked from it the same in every run: regular files of 1 byte to 64 KiB (the
# list has names only: the sizes are the extraction's), as many from each 16 MiB of the
# stream as it holds up to an even share, so that they span it, read in a shuffled order.
seeded() { openssl enc -aes-256-ctr -pass pass:"$1" -nosalt -pbkdf2 </dev/zero 2>/dev/null; }  # KEY: fixed random bytes
extracted="$scratch/extracted" list="$scratch/random-2000.list"
if [ "$expanded" = 1 ]; then
    echo "extracting tree.cpio for the read-order rows ..."
    mkdir -p "$extracted"
    (cd "$extracted" && cpio -idm --quiet < "$data/tree.cpio" 2>"$scratch/extracted.log") || true
    [ -s "$scratch/extracted.log" ] && { echo "cpio -idm complained:" >&2; head -5 "$scratch/extracted.log" >&2; }
    # Each entry's place in the stream, near enough: odc's 76-byte header, the name and its
    # NUL, then the data of a file or a link's text.
    cut -c3- "$data/tree.list" | grep . \
        | (cd "$extracted" && xargs -d '\n' stat --printf '%F\t%s\t%n\n' 2>/dev/null || true) \
        | awk -F'\t' -v chunk=$((16 << 20)) '{
              name = $0; sub(/^[^\t]*\t[^\t]*\t/, "", name)
              at = offset; offset += 76 + length(name) + 3
              if ($1 == "regular file" || $1 == "symbolic link") offset += $2
              if ($1 == "regular file" && $2 <= 65536) print int(at / chunk) "\t" name
          }' \
        | shuf --random-source=<(seeded pelto) | awk -F'\t' '{print ++seen[$1] "\t" $0}' \
        | sort -s -n -k1,1 | awk 'NR <= 2000' | cut -f2- | shuf --random-source=<(seeded pelto-order) \
        > "$scratch/random-2000.chunks"
    cut -f2- "$scratch/random-2000.chunks" > "$list"
    echo "the 2,000 files: $(cd "$extracted" && xargs -d '\n' -a "$list" cat | wc -c) bytes in all, in" \
         "$(cut -f1 "$scratch/random-2000.chunks" | sort -u | wc -l) of the cpio's $chunks stretches of 16 MiB" \
         "(list: $(head -c 8 < <(sha256sum "$list")))"
fi
used_bytes() { df -B1 --output=used "$1" | awk 'NR == 2 {print $1}'; }
tmp_used_before=$(used_bytes "$tmp")

# Once: pelto's default view serves each payload's bytes as they are in the archive.
mount_default "$xip"
cmp "$mp/Content" "$data/Content.pbzx" && echo "default view: Xcode.xip's Content is the pbzx stream, byte for byte"
unmount
mount_default "$pkg"
cmp "$mp/com.example.pkg/Payload" "$data/Payload.gz" && echo "default view: Example.pkg's Payload is the gzip stream, byte for byte"
unmount

failed=()      # what a read-order row found wrong, besides its time
declare -A peak_row
reset_peak() { echo 5 > "/proc/$pid/clear_refs" 2>/dev/null || true; }  # VmHWM from here on
orders_peak() {  # KIND ROW: pelto's peak since it was mounted or since reset_peak
    local mib; mib=$(status_mib "$pid" VmHWM)
    if (( mib > ${peak[$1 orders]:-0} )); then peak[$1 orders]=$mib; peak_row[$1]=$2; fi
    return 0
}
# About 8.6 GB that are neither an archive nor pelto's store, read to push those out of the
# page cache, as a day's other work would.
read_other() { cat "$data/tree.cpio" "$data/Payload.gz" >/dev/null; }
same_20() {  # KIND DIR: every 100th file of the list compared with the extracted tree's
    local file differ=0 of=0
    while read -r file; do
        of=$(( of + 1 ))
        cmp -s "$2/$file" "$extracted/$file" || differ=$(( differ + 1 ))
    done < <(sed -n '1~100p' "$list")
    (( differ == 0 )) || failed+=("$1: $differ of $of files differ from the extracted tree")
    return 0
}

# The extracted tree's rows, one round: what the volume's walks are set against.
tree_round() {
    tar cf - -C "$extracted" . | wc -c >/dev/null  # warms it
    time_row "tree tar" "tar cf - -C '$extracted' . | wc -c >/dev/null"
    time_row "tree rsync" "rsync -a '$extracted/$folder/' '$scratch/rsync/'"
    rm -rf "$scratch/rsync"; sync
    read_other
    time_row "tree tar after" "tar cf - -C '$extracted' . | wc -c >/dev/null"
}

# pelto's rows for one archive, one round: KIND ARCHIVE PAYLOAD
pelto_round() {
    local kind=$1 archive=$2 payload=$3 cache="$scratch/cache-$1"
    rm -rf "$cache" && mkdir -p "$cache"
    if [ "$orders_only" = 1 ]; then
        random_first "$kind" "$archive" "$payload" "$cache"  # its first mount fills the cache
    else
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
    fi
    mount_expanded "$archive" "$payload" "$cache"
    time_row "$kind tar folder" "tar cf - -C '$mp/$payload/$folder' . | wc -c > '$scratch/$kind-folder.bytes'"
    orders_peak "$kind" "tar of the folder"
    unmount
    mount_expanded "$archive" "$payload" "$cache"
    time_row "$kind tar volume" "tar cf - -C '$mp' . | wc -c > '$scratch/$kind-volume.bytes'"
    note_peak "$kind tar" "$(status_mib "$pid" VmHWM)"
    orders_peak "$kind" "whole-volume tar"
    reset_peak
    time_row "$kind tar again" "tar cf - -C '$mp' . | wc -c > '$scratch/$kind-again.bytes' || failed+=('$kind: the second walk failed')"
    orders_peak "$kind" "second walk"
    cmp -s "$scratch/$kind-volume.bytes" "$scratch/$kind-again.bytes" \
        || failed+=("$kind: the second walk's tar bytes differ from the first's")
    unmount
    if [ "$orders_only" != 1 ]; then
        rm -rf "$cache" && mkdir -p "$cache"
        random_first "$kind" "$archive" "$payload" "$cache"
    fi
    mount_expanded "$archive" "$payload" "$cache"
    random_reads "$kind" "$kind random" "$mp/$payload"
    same_20 "$kind" "$mp/$payload"
    unmount
    mount_expanded "$archive" "$payload" "$cache"
    reset_peak
    time_row "$kind tar folder by name" "tar --sort=name -cf - -C '$mp/$payload/$folder' . | wc -c >/dev/null || failed+=('$kind: tar --sort=name failed')"
    orders_peak "$kind" "tar --sort=name of the folder"
    unmount
    mount_expanded "$archive" "$payload" "$cache"
    reset_peak
    time_row "$kind rsync" "rsync -a '$mp/$payload/$folder/' '$scratch/rsync/' || failed+=('$kind: rsync failed')"
    orders_peak "$kind" "rsync of the folder"
    unmount
    rm -rf "$scratch/rsync"; sync
    read_other
    mount_expanded "$archive" "$payload" "$cache"
    reset_peak
    time_row "$kind tar after" "tar cf - -C '$mp' . | wc -c >/dev/null || failed+=('$kind: the tar after other reads failed')"
    orders_peak "$kind" "whole-volume tar after other reads"
    unmount
}
random_reads() {  # KIND ROW DIR: the list's files, one cat after another
    reset_peak
    time_row "$2" "(cd '$3' && xargs -d '\\n' -a '$list' cat >/dev/null) || failed+=('$2: a read failed')"
    orders_peak "$1" "${2#"$1 "} reads"
}
random_first() {  # KIND ARCHIVE PAYLOAD CACHE_HOME: the reads right after a first mount lists
    mount_expanded "$2" "$3" "$4"
    random_reads "$1" "$1 random first" "$mp/$3"
    unmount
    [ -n "$(ls -A "$4/pelto" 2>/dev/null)" ] || echo "$1: the first mount left no index in $4/pelto" >&2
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
    if [ "$orders_only" != 1 ]; then
        time_row "decode one" "'$decoder' -j 1 '$data/Content.pbzx' >/dev/null"
        extract "decoder cpio" "'$decoder' '$data/Content.pbzx'"
        if [ "$round" = 1 ] && [ "$expanded" = 1 ]; then
            compare_with_extraction xip "$xip" Content
            compare_with_extraction pkg "$pkg" com.example.pkg/Payload
        fi
        drop_extraction
    fi
    if [ "$expanded" = 1 ]; then
        tree_round
        pelto_round xip "$xip" Content
    fi
    if [ "$orders_only" != 1 ]; then
        extract "gzip cpio" "gzip -dc '$data/Payload.gz'"
        drop_extraction
    fi
    time_row "igzip" "igzip -dc '$data/Payload.gz' >/dev/null"
    if [ "$expanded" = 1 ]; then pelto_round pkg "$pkg" com.example.pkg/Payload; fi
done
tmp_used_after=$(used_bytes "$tmp")
index_bytes=$(du -scb "$scratch"/cache-* 2>/dev/null | awk 'END {print $1 + 0}')  # on the same disk, often

# Once: the .xip read with its store's directory far too small for the stream, on a first
# mount (empty cache). What does not fit must still read right, and leave nothing behind.
small_check=""
if [ "$expanded" = 1 ]; then
    small_tmpdir="$scratch/small-tmpdir"
    mkdir -p "$small_tmpdir" "$scratch/cache-small"
    mount -t tmpfs -o size=64m pelto-small-tmpdir "$small_tmpdir"
    small_reads=ok small_same=0 small_of=$(sed -n '1~100p' "$list" | wc -l)
    if soft_mount=1 mount_expanded "$xip" Content "$scratch/cache-small" "$small_tmpdir"; then
        (cd "$mp/Content" && xargs -d '\n' -a "$list" cat >/dev/null) 2>"$scratch/small-tmpdir.log" \
            || small_reads="failed ($(head -1 "$scratch/small-tmpdir.log"))"
        while read -r file; do
            cmp -s "$mp/Content/$file" "$extracted/$file" && small_same=$(( small_same + 1 ))
        done < <(sed -n '1~100p' "$list")
        unmount
    else
        small_reads="failed (pelto-mount ended before its root listed)"
        wait "$pid" || true; wait "$sampler" || true; sampler=""
    fi
    small_used=$(used_bytes "$small_tmpdir")
    small_left=$(find "$small_tmpdir" -mindepth 1 | wc -l)
    umount "$small_tmpdir"
    small_tmpdir=""
    small_check="the 2,000 reads $small_reads; $small_same of $small_of cmp'd the same as the extracted tree's;" 
    small_check+=" its store peaked at $(( ${store[Xcode.xip $scratch/small-tmpdir]:-0} >> 20 )) MiB;"
    small_check+=" after the unmount the tmpfs has $small_used bytes used, $small_left names"
    [ "$small_reads" = ok ] && (( small_same == small_of && small_used == 0 && small_left == 0 )) \
        || failed+=("xip with a 64 MiB TMPDIR: $small_check")
fi

m() { printf '%s\n' "${t[$1]:-}" | median; }
missed=()
row() {  # LABEL FIGURE [TARGET-TEXT BAD-IF (a bc expression, true when missed)]
    if [ -z "$2" ]; then
        printf '  %-46s %10s\n' "$1" skipped
        return
    fi
    printf '  %-46s %10s   %s\n' "$1" "$2" "${3:-}"
    if [ -n "${4:-}" ] && (( $(echo "$4" | bc) )); then missed+=("${section:+$section }${1#"${1%%[! ]*}"}"); fi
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
# The read-order rows of one archive: KIND FLOOR-NAME FLOOR-SECONDS
orders_rows() {
    local kind=$1 name=$2 floor=$3 archive tree after first folder_s rsync_s
    tree=$(m "tree tar") after=$(m "tree tar after") rsync_s=$(m "tree rsync")
    first=$(m "$1 tar volume") folder_s=$(m "$1 tar folder")
    pelto_row "pelto 2,000 small files at random, one cat" "$kind random" "target <= 1.5x $name = $(scaled 1.5 "$floor")" "X > 1.5 * $floor"
    pelto_row "  the same right after a first mount lists" "$kind random first" "target <= 0.2x $name = $(scaled 0.2 "$floor")" "X > 0.2 * $floor"
    pelto_row "pelto tar | wc -c, whole volume (again)" "$kind tar volume" "target <= 1.5x the extracted tree's = $(scaled 1.5 "$tree")" "X > 1.5 * ${tree:-0}"
    pelto_row "  a second walk on the same mount" "$kind tar again" "target <= the first = $first" "X > ${first:-0}"
    pelto_row "  after reading 8 GB of other files" "$kind tar after" "target <= 1.5x the tree's after them = $(scaled 1.5 "$after")" "X > 1.5 * ${after:-0}"
    pelto_row "pelto tar --sort=name | wc -c, $(basename "$folder")/" "$kind tar folder by name" "target <= 1.2x in the volume's order = $(scaled 1.2 "$folder_s")" "X > 1.2 * ${folder_s:-0}"
    pelto_row "pelto rsync -a $(basename "$folder")/" "$kind rsync" "target <= 1.2x the extracted folder's = $(scaled 1.2 "$rsync_s")" "X > 1.2 * ${rsync_s:-0}"
    memory_row "pelto peak during the read-order rows, MiB" "$kind orders" 512
    [ -n "${peak_row[$kind]:-}" ] && echo "    (the highest during the $kind ${peak_row[$kind]})"
    archive=$( [ "$kind" = xip ] && echo Xcode.xip || echo Example.pkg)
    if [ "$expanded" = 1 ]; then
        row "pelto store peak, MiB (in ${store_in[$archive $tmp]:--})" "$(( ${store[$archive $tmp]:-0} >> 20 ))"
    fi
    return 0
}

floor=$(m "decode all") one=$(m "decode one") igzip_s=$(m igzip)
chunk=$( [ -n "$one" ] && echo "scale=4; $one / $chunks" | bc || true)
echo
echo "Xcode.xip: a $(mb "$(stat -c %s "$data/tree.cpio")") MB cpio of $(wc -l < "$data/tree.list") entries," \
     "Content $(mb "$(stat -c %s "$data/Content.pbzx")") MB of pbzx in $chunks chunks of 16 MiB;" \
     "Example.pkg: Payload $(mb "$(stat -c %s "$data/Payload.gz")") MB of gzip."
echo "Seconds, medians of $runs rounds, programs in turns, caches warm; $(nproc) cores."
if [ "$expanded" = 1 ]; then
    echo "the extracted tree (cpio -idm of tree.cpio, once a run):"
    row "tar | wc -c, the whole tree, warm" "$(m "tree tar")"
    row "  after reading 8 GB of other files" "$(m "tree tar after")"
    row "rsync -a $(basename "$folder")/, warm" "$(m "tree rsync")"
fi
echo "xip:" && section=xip
row "pbzx decode, every core, to /dev/null (floor)" "$floor"
row "pbzx decode, one core" "$one" "$(ratio "$one" "$floor")x the floor"
row "  one chunk's decode (one core / $chunks)" "$( [ -n "$chunk" ] && printf '%.3f' "$chunk" || true)"
row "decoder | cpio -idm" "$(m "decoder cpio")" "$(ratio "$(m "decoder cpio")" "$floor")x the floor"
pelto_row "pelto first mount (empty cache)" "xip first mount" "target <= 1.25x the floor = $(echo "scale=3; 1.25 * $floor" | bc)" "X > 1.25 * $floor"
pelto_row "pelto second mount" "xip second mount" "target <= 0.5" "X > 0.5"
pelto_row "pelto first byte of $(basename "$small")" "xip first byte" "target <= 1.5x one chunk = $(scaled 1.5 "$chunk")" "X > 1.5 * $chunk"
pelto_row "pelto tar | wc -c, $(basename "$folder")/" "xip tar folder" "$(bytes_of xip-folder) bytes"
pelto_row "pelto tar | wc -c, whole volume" "xip tar volume" "$(bytes_of xip-volume) bytes; target <= 1.5x the floor = $(echo "scale=3; 1.5 * $floor" | bc)" "X > 1.5 * $floor"
memory_row "pelto peak while indexing, MiB" "xip indexing" 640
memory_row "pelto resident mounted idle, MiB" "xip idle" 160
memory_row "pelto peak during the whole-volume tar, MiB" "xip tar" 512
orders_rows xip "the floor" "$floor"
echo "pkg:" && section=pkg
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
orders_rows pkg "igzip -dc" "$igzip_s"
if [ "$expanded" = 1 ]; then
    echo "read orders, both:"
    echo "  pelto processes left after their unmount: $lingering"
    echo "  $tmp used before the first mount $(( tmp_used_before >> 20 )) MiB, after the last unmount" \
         "$(( tmp_used_after >> 20 )) MiB (a disk shared with other work; the run's cached indexes" \
         "in $scratch: $(( index_bytes >> 20 )) MiB)"
    echo "  .xip with TMPDIR on a 64 MiB tmpfs: $small_check"
    for problem in "${failed[@]}"; do echo "  wrong: $problem"; missed+=("$problem"); done
fi
[ "$expanded" = 1 ] || { echo "pelto rows skipped: this build's pelto-mount has no --expand-full yet"; exit 0; }
[ ${#missed[@]} -eq 0 ] && echo "targets met" || { echo "targets missed: $(IFS=,; echo "${missed[*]}")"; exit 1; }
