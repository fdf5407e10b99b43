#!/usr/bin/env bash
# What a whole-volume walk asks of the volume: tar cf - . | wc -c of an expanded archive's
# volume (pelto-mount --expand-full, a fresh index cache), timed, with the FUSE requests the
# kernel sent during it by kind: how many, the bytes of their answers, and the seconds the
# walk waited for them in all (perf's fuse:fuse_request_send and _end tracepoints, every CPU).
# Each request is a round trip the walk may wait for; a READ is also data the walk's own
# thread takes into the kernel's cache, which the store ahead would otherwise have put there.
# Then the same tar once more, from the kernel's cache: the part of the walk that is tar's.
# Both give tar's own time on a CPU (perf stat's task-clock of tar alone): what the walk's
# thread does in the kernel for it (inodes, pages, round trips), apart from waiting.
#   bench/walk-requests.sh [BUILD_DIR] [ARCHIVE]
#     (default: build, and bench/payload.sh's Example.pkg; run that once first)
# As root it runs in a private mount namespace with a tmpfs on /Volumes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
# Through the environment: as root, bench_start runs the script again with the build alone.
export PELTO_WALK_ARCHIVE=${PELTO_WALK_ARCHIVE:-${2:-${PELTO_BENCH_DATA:-/var/tmp/pelto-bench}/payload/Example.pkg}}
archive=$PELTO_WALK_ARCHIVE
bench_start "$here/walk-requests.sh" tools/pelto-mount "${1:-}"
[ -f "$archive" ] || { echo "no $archive: run bench/payload.sh once first" >&2; exit 2; }
command -v perf >/dev/null || { echo "perf is needed (apt-get install linux-perf)" >&2; exit 2; }
scratch=$(mktemp -d)
mp="/Volumes/pelto_$(basename "$archive")"
cleanup() { fusermount3 -u -q "$mp" 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT

XDG_CACHE_HOME="$scratch/cache" "$program" --expand-full "$archive" >/dev/null &
pid=$!
for _ in $(seq 1 600); do
    [ -n "$(ls -A "$mp" 2>/dev/null)" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "pelto-mount ended before mounting" >&2; exit 1; }
    sleep 0.1
done
start=$(date +%s.%N)
perf record -q -e fuse:fuse_request_send -e fuse:fuse_request_end -a -o "$scratch/perf.data" -- \
    sh -c "perf stat -x, -e task-clock -o '$scratch/tar1.stat' -- tar cf - -C '$mp' . | wc -c > '$scratch/bytes'" 2>/dev/null
seconds=$(echo "$(date +%s.%N) - $start" | bc)
on_cpu() { awk -F, '$3 == "task-clock" {printf "%.2f", $1 / 1000}' "$1"; }  # perf stat -x, output: s
printf 'tar | wc -c of %s: %s bytes in %.2f s (perf running), tar on a CPU %s s\n' "$(basename "$archive")" \
    "$(cat "$scratch/bytes")" "$seconds" "$(on_cpu "$scratch/tar1.stat")"
# The same walk again, every page and listing in the kernel's cache: what tar itself costs.
start=$(date +%s.%N)
perf stat -x, -e task-clock -o "$scratch/tar2.stat" -- tar cf - -C "$mp" . | wc -c >/dev/null
printf 'the same tar again, from the kernel'"'"'s cache: %.2f s, tar on a CPU %s s\n' \
    "$(echo "$(date +%s.%N) - $start" | bc)" "$(on_cpu "$scratch/tar2.stat")"
echo "  kind                    requests   answered MB   waited s"
perf script -i "$scratch/perf.data" 2>/dev/null | awk '
    function field(name,   i) { for (i = 1; i < NF; i++) if ($i == name) return $(i + 1); return "" }
    / fuse:fuse_request_send:/ { req = field("req"); kind[req] = field("opcode") == "" ? "?" : $(NF - 2)
                                 t = $0; sub(/:.*/, "", t); n = split(t, w, " "); sent[req] = w[n] + 0 }
    / fuse:fuse_request_end:/  { req = field("req"); if (!(req in kind)) next
                                 t = $0; sub(/: *fuse:.*/, "", t); n = split(t, w, " "); k = kind[req]
                                 count[k]++; bytes[k] += field("len"); waited[k] += w[n] - sent[req]
                                 all++; delete kind[req] }
    END { for (k in count) printf "  %-22s %9d %13.0f %10.2f\n", k, count[k], bytes[k] / 1e6, waited[k]
          printf "  %-22s %9d\n", "all", all }' | sort -k2 -n -r
