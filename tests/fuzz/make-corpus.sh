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

# The payload tree's fuzzer reads a piece size, then cpio bytes: Debian cpio's three forms of
# the same tree (a fifo and a hard link added), whole and in pieces of 1, 7 and 76 bytes.
payload_out="$here/corpus-payload_tree_fuzzer"
mkdir -p "$payload_out" "$work/payload"
mkfifo "$work/tree/fifo"
ln "$work/tree/dir/a.txt" "$work/tree/hard"
for format in odc newc crc; do
    archive="$work/payload/$format.cpio"
    (cd "$work/tree" && find . | cpio -o --quiet -H "$format") > "$archive"
    for piece in 0 1 7 76; do
        seed="$work/payload/$format-$piece"
        { printf "\\$(printf %03o "$piece")"; cat "$archive"; } > "$seed"
        cp "$seed" "$payload_out/$(sha1sum "$seed" | cut -c1-16)"
    done
done
echo "$(ls "$payload_out" | wc -l) seeds in $payload_out"
