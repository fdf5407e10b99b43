#!/usr/bin/env bash
# Builds pelto and opens the bundled sample archive as a volume at
# /Volumes/pelto_sample.xar: shows its tree, then keeps serving it until the volume is
# unmounted (fusermount3 -u /Volumes/pelto_sample.xar) or Ctrl-C is pressed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DPELTO_BUILD_TESTS=OFF >/dev/null
cmake --build build --target pelto-mount

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# Like /tmp: anyone may make a mount point there, nobody may take another's.
[ -d /Volumes ] || $sudo install -d -m 1777 /Volumes

volume=/Volumes/pelto_sample.xar
build/tools/pelto-mount resources/samples/sample.xar &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' INT TERM
for _ in $(seq 100); do
    grep -qs " $volume " /proc/self/mountinfo && break
    kill -0 $server 2>/dev/null || { wait $server; exit 1; }
    sleep 0.1
done
ls -lR "$volume"
if [ -t 0 ]; then
    echo "serving $volume; unmount it (fusermount3 -u $volume) or press Ctrl-C to stop"
    wait $server
else
    fusermount3 -u "$volume"
    wait $server
fi
