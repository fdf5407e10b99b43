#!/usr/bin/env bash
# What a reader of a stored large entry gets when the archive changes under its volume, and
# what an open from before gets of a corrupt entry, each on a fresh mount:
#   truncated   the archive cut in half after the mount, then `cat` of the entry: its exit
#               status, the bytes it got, and the size stat shows afterwards
#   overwritten 1 MiB in the middle of the entry overwritten after a whole read, then a new
#               open's read of the entry (page cache dropped): same bytes, other bytes or EIO
#   corrupt     an entry whose checksum fails: one descriptor reads its first MiB, then the
#               whole entry (EIO at the end), then its first MiB again
#   SIGTERM     eight readers failing on a changed archive, so that its pages are being
#               dropped, and pelto-mount sent SIGTERM: the seconds until it has ended
#   bench/archive-change.sh [BUILD_DIR]     (SIZE_MIB=512: the entry's size)
# As root it runs in a private mount namespace with a tmpfs on /Volumes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/archive-change.sh" tools/pelto-mount "${1:-}"
tool=$program
size=$(( ${SIZE_MIB:-512} << 20 ))
scratch=$(mktemp -d)
cleanup() {
    for m in /Volumes/pelto_*.xar; do fusermount3 -u -q "$m" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

mkdir "$scratch/src"
head -c "$size" /dev/urandom > "$scratch/src/entry"
bsdtar --format=xar --options xar:compression=none -cf "$scratch/pristine.xar" -C "$scratch/src" entry
# The entry is the heap's last item: its bytes end the file.
entry_at=$(( $(stat -c %s "$scratch/pristine.xar") - size ))
archive="$scratch/a.xar"
mp="/Volumes/pelto_a.xar"

mount_fresh() {
    cp "$scratch/pristine.xar" "$archive"
    "$tool" "$archive" >"$scratch/log" 2>&1 &
    pid=$!
    until grep -qs " $mp " /proc/self/mountinfo; do sleep 0.005; done
}
unmount() {
    fusermount3 -u "$mp"
    wait "$pid" || true
}
changed_lines() { grep -c "has changed since it was opened" "$scratch/log" || true; }

mount_fresh
truncate -s $(( $(stat -c %s "$archive") / 2 )) "$archive"
status=0
cat "$mp/entry" > "$scratch/out" 2>/dev/null || status=$?
echo "truncated:   cat exit $status, $(stat -c %s "$scratch/out") of $size bytes, stat then says $(stat -c %s "$mp/entry"); logged $(changed_lines)"
unmount

mount_fresh
cat "$mp/entry" > /dev/null
dd if=/dev/urandom of="$archive" bs=1M count=1 seek=$(( entry_at + size / 2 )) oflag=seek_bytes conv=notrunc status=none
outcome=$(python3 - "$mp/entry" "$scratch/src/entry" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
try:
    with open(sys.argv[2], "rb") as want:
        while True:
            got = os.read(fd, 1 << 20)
            if not got:
                print("the same bytes")
                break
            if got != want.read(len(got)):
                print("other bytes, no error")
                break
except OSError as error:
    print(f"error: {os.strerror(error.errno)}")
PY
)
echo "overwritten: a new open reads $outcome; logged $(changed_lines)"
unmount

# A byte of the entry flipped before the mount: its SHA-1 fails at the last byte.
cp "$scratch/pristine.xar" "$scratch/corrupt.xar"
printf '\x5a' | dd of="$scratch/corrupt.xar" bs=1 seek=$(( entry_at + size / 2 )) conv=notrunc status=none
cp "$scratch/corrupt.xar" "$scratch/pristine.xar"
mount_fresh
outcome=$(python3 - "$mp/entry" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
def first_mib():
    try:
        return f"{len(os.pread(fd, 1 << 20, 0))} bytes"
    except OSError as error:
        return f"error: {os.strerror(error.errno)}"
before = first_mib()
try:
    while os.read(fd, 1 << 20):
        pass
    whole = "no error"
except OSError as error:
    whole = f"error: {os.strerror(error.errno)}"
# The pages go on a thread of pelto's, soon after the failure: a second is plenty.
deadline = time.monotonic() + 1
after = first_mib()
while not after.startswith("error") and time.monotonic() < deadline:
    time.sleep(0.01)
    after = first_mib()
print(f"first MiB {before}; whole read {whole}; first MiB again {after}")
PY
)
echo "corrupt:     one descriptor: $outcome"
unmount

# Eight readers that fail, the archive's mode changed under them, each failure dropping the
# entry's pages again; then SIGTERM.
mount_fresh
chmod 0600 "$archive"
for i in $(seq 8); do
    python3 - "$mp/entry" "$i" <<'PY' &
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
size, i = os.fstat(fd).st_size, int(sys.argv[2])
for n in range(2000):
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    try:
        os.pread(fd, 1 << 20, (size // 9) * i)
    except OSError as error:
        if error.errno != 5:  # EIO, as the change wants; anything else: the volume went
            break
PY
done
sleep 0.5
start=$(date +%s.%N)
kill -TERM "$pid"
wait "$pid" || true
ended=$(echo "$(date +%s.%N) - $start" | bc)
wait
printf 'SIGTERM:     with eight readers failing on a changed archive, pelto-mount ended in %.3f s\n' "$ended"
