#!/usr/bin/env bash
# Entry-reader benchmark: one large x-gzip entry read through xar::EntryReader (no volume),
# against `igzip -d` of the same data as a gzip file and `bsdtar -xOf`, all from the page
# cache.
#   bench/entry-reader.sh [BUILD_DIR]     (default: build; RUNS=3, medians reported)
# Data, written once (kept in PELTO_BENCH_DATA when set, else in a scratch directory):
#   text     ~1 GiB of header files and documentation, repeated (compresses ~7:1)
#   base64   1 GiB of base64 of random bytes (compresses ~4:3: mostly literals, a slow inflate)
# each as NAME.xar (bsdtar, gzip) and NAME.gz (gzip -6 of the same bytes, the same deflate
# settings). Measured: the whole entry front to back in 128 KiB reads; 200 opens that each
# read 64 KiB at a random offset and close; 16 threads of 32 random 128 KiB reads on one
# open; and the peak resident memory of any of them (VmHWM of the whole process).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
timer="$build/bench/pelto-entry-read-timer"
[ -x "$timer" ] || { echo "no $timer: build the project first" >&2; exit 2; }
command -v igzip >/dev/null || { echo "no igzip: apt-get install isal" >&2; exit 2; }
runs=${RUNS:-3}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
data=${PELTO_BENCH_DATA:-$scratch}
mkdir -p "$data"

write_data() {  # NAME SOURCE-COMMAND
    [ -s "$data/$1.xar" ] && [ -s "$data/$1.gz" ] && return 0
    echo "writing $1.xar and $1.gz ..." >&2
    mkdir -p "$scratch/src"
    (set +o pipefail; eval "$2") > "$scratch/src/entry"  # head ends what feeds it
    bsdtar --format=xar --options xar:compression=gzip -cf "$data/$1.xar" -C "$scratch/src" entry
    gzip -6 -c "$scratch/src/entry" > "$data/$1.gz"
    rm -rf "$scratch/src"
}
write_data text 'find /usr/include /usr/share/doc -type f -size -2M -print0 | xargs -0 cat 2>/dev/null |
    head -c 200000000 > "$scratch/seed"; for _ in 1 2 3 4 5 6 7 8 9; do cat "$scratch/seed"; done | head -c 1073741824'
write_data base64 'head -c 805306368 /dev/urandom | base64 -w 76'

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
seconds_of() { local start; start=$(date +%s.%N); "$@" >/dev/null; printf "%.3f\n" "$(echo "$(date +%s.%N) - $start" | bc)"; }

printf '%-8s %6s %8s %8s %13s %11s %11s %9s\n' data MiB "igzip -d" "bsdtar" "reader whole" "200 x 64K" "16 threads" "peak MiB"
for name in text base64; do
    cat "$data/$name.xar" "$data/$name.gz" >/dev/null  # into the page cache
    i=() b=() w=() r=() t=() peak=0 mib=0
    for _ in $(seq "$runs"); do
        i+=("$(seconds_of igzip -dc "$data/$name.gz")")
        b+=("$(seconds_of bsdtar -xOf "$data/$name.xar" entry)")
        read -r s bytes rss < <("$timer" "$data/$name.xar" entry whole)
        w+=("$s") mib=$((bytes >> 20)); (( rss > peak )) && peak=$rss
        read -r s _ rss < <("$timer" "$data/$name.xar" entry random 200)
        r+=("$s"); (( rss > peak )) && peak=$rss
        read -r s _ rss < <("$timer" "$data/$name.xar" entry threads 16)
        t+=("$s"); (( rss > peak )) && peak=$rss
    done
    printf '%-8s %6s %8s %8s %13s %11s %11s %9s\n' "$name" "$mib" \
        "$(printf '%s\n' "${i[@]}" | median)" "$(printf '%s\n' "${b[@]}" | median)" \
        "$(printf '%s\n' "${w[@]}" | median)" "$(printf '%s\n' "${r[@]}" | median)" \
        "$(printf '%s\n' "${t[@]}" | median)" "$((peak / 1024))"
done
