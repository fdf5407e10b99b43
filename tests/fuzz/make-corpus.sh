#!/usr/bin/env bash
# Writes the fuzzers' seed corpus into tests/fuzz/corpus: small archives by bsdtar in each
# compression, and every fixture the reader's tests write (hostile ones included), one file
# each, named by content hash.   tests/fuzz/make-corpus.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
out="$here/corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/dir/sub" "$work/seeds"
printf 'hello\n' > "$work/tree/dir/a.txt"
printf 'second file\n' > "$work/tree/dir/sub/b.txt"
: > "$work/tree/empty"
ln -s dir/a.txt "$work/tree/link"
for compression in none gzip bzip2 xz; do
    bsdtar --format=xar --options "xar:compression=$compression" -cf "$work/seeds/bsdtar-$compression.xar" -C "$work/tree" .
done
PELTO_KEEP_FIXTURES="$work/seeds" "$build/tests/pelto_tests" --gtest_filter='Xar*:DirectoryItem*:DirectoryStructure*' >/dev/null
mkdir -p "$out"
for seed in "$work/seeds"/*; do
    # Small seeds keep the fuzzers fast; the large fixtures add no new paths.
    [ "$(stat -c %s "$seed")" -le 65536 ] || continue
    cp "$seed" "$out/$(sha1sum "$seed" | cut -c1-16)"
done
echo "$(ls "$out" | wc -l) seeds in $out"
