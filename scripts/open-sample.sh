#!/usr/bin/env bash
# Builds pelto and opens the bundled sample archive with it, as a user would: the volume
# appears at /Volumes/pelto_sample.xar and the file manager is asked to show it. Shows the
# volume's tree; in a terminal pelto keeps serving until the volume is unmounted
# (fusermount3 -u /Volumes/pelto_sample.xar) or Ctrl-C is pressed, elsewhere the script
# unmounts it, which ends pelto.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DPELTO_BUILD_TESTS=OFF >/dev/null
cmake --build build --target pelto

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# Like /tmp: anyone may make a mount point there, nobody may take another's.
[ -d /Volumes ] || $sudo install -d -m 1777 /Volumes

volume=/Volumes/pelto_sample.xar
build/pelto resources/samples/sample.xar &
app=$!
trap 'kill $app 2>/dev/null; wait $app 2>/dev/null' INT TERM
handed_over=0  # a pelto already running in this session serves it instead
for _ in $(seq 100); do
    grep -qs " $volume " /proc/self/mountinfo && break
    if [ $handed_over = 0 ] && ! kill -0 $app 2>/dev/null; then
        wait $app || exit 1
        handed_over=1
    fi
    sleep 0.1
done
grep -qs " $volume " /proc/self/mountinfo || { echo "$volume did not appear" >&2; exit 1; }
ls -lR "$volume"
if [ -t 0 ]; then
    echo "serving $volume; eject it in the file manager, unmount it (fusermount3 -u $volume) or press Ctrl-C"
    [ $handed_over = 1 ] || wait $app
else
    fusermount3 -u "$volume"
    [ $handed_over = 1 ] || wait $app
fi
