#!/usr/bin/env bash
# Builds pelto and opens the bundled sample archive: for now, lists the index it builds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DPELTO_BUILD_TESTS=OFF >/dev/null
cmake --build build --target pelto-list-index
build/tools/pelto-list-index resources/samples/sample.xar
