#!/usr/bin/env bash
# Small-file benchmark: what many opens of files under 4 MiB, held at once, cost pelto.
#   bench/small-opens.sh [BUILD_DIR]     (default: build; THREADS=16 readers)
# Three fresh mounts, each measured in pelto-mount's /proc/PID/status:
#   one       1,000 opens of one file of 4 MiB less a byte, held at once and each read whole;
#   many      1,000 different files of 1 MiB, each opened once, held and read whole;
#   many x4   the same thousand, each opened four times.
# Every read goes past the page cache (O_DIRECT), so that it reaches the volume; every byte
# is checked. Reported: the reads' seconds, the peak (VmHWM) and resident memory with
# the opens held, and resident memory once they are closed. Target: peak < 256 MiB for
# each. As root it runs in a private mount namespace with a tmpfs on /Volumes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/small-opens.sh" tools/pelto-mount "${1:-}"
tool=$program
threads=${THREADS:-16}

work=$(mktemp -d)
cleanup() {
    for m in /Volumes/pelto_one.xar /Volumes/pelto_many.xar; do fusermount3 -u -q "$m" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Each file: 16 KiB of its own random text, repeated; it compresses well, so the archives
# stay small, while every file's bytes differ.
python3 - "$work" <<'PY'
import base64, hashlib, os, random, sys
work = sys.argv[1]
def write(path, seed, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    piece = base64.b64encode(random.Random(seed).randbytes(12288))
    data = (piece * (size // len(piece) + 1))[:size]
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha1(data).hexdigest()
for name, files in (("one", [("entry", 4 * 1024 * 1024 - 1)]),
                    ("many", [(f"f{i:03d}", 1024 * 1024) for i in range(1000)])):
    with open(os.path.join(work, name + ".manifest"), "w") as manifest:
        for seed, (file, size) in enumerate(files):
            sha1 = write(os.path.join(work, "src-" + name, file), seed, size)
            manifest.write(f"/Volumes/pelto_{name}.xar/{file} {size} {sha1}\n")
PY
for name in one many; do
    bsdtar --format=xar -cf "$work/$name.xar" -C "$work/src-$name" .
    rm -rf "$work/src-$name"
done

is_mounted() { grep -qs " $1 " /proc/self/mountinfo; }
measure() {  # LABEL NAME TIMES
    local mp="/Volumes/pelto_$2.xar" pid status=0
    "$tool" "$work/$2.xar" >/dev/null &
    pid=$!
    until is_mounted "$mp"; do sleep 0.005; done
    printf '%-9s ' "$1"
    python3 "$here/hold_opens.py" "$pid" "$work/$2.manifest" "$3" "$threads" || status=1
    fusermount3 -u "$mp"
    wait "$pid" || true
    return $status
}
ok=0
measure one one 1000 || ok=1
measure many many 1 || ok=1
measure "many x4" many 4 || ok=1
echo "target: peak < 256 MiB for each"
exit $ok
