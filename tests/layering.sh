#!/usr/bin/env bash
# The reader's layers, lowest first: codec (knows nothing of XAR), toc, access, extract, api.
# A unit may include its own layer's headers and those of the layers below, never one above;
# the codecs include none of <xar/...> either, since those name XAR's archives and entries.
# Every unit sits in a layer's folder and names the headers of xar/src by their folder, so
# that no include escapes the check. Fails listing each include that breaks the order.
#   tests/layering.sh [XAR_SRC_DIR]
#   tests/layering.sh --plant: the check itself must catch an include planted upwards
set -euo pipefail
here=$(dirname "$0")
layers=(codec toc access extract api)

if [ "${1:-}" = --plant ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    status=0
    # Each row: the file to plant in, and the line planted.
    while IFS='|' read -r file line; do
        rm -rf "$scratch/src" && cp -r "$here/../xar/src" "$scratch/src"
        echo "$line" >>"$scratch/src/$file"
        if "$0" "$scratch/src" >/dev/null 2>&1; then
            echo "not caught: $line in $file" >&2
            status=1
        fi
    done <<'EOF'
codec/decoder.h|#include "toc/archive.h"
codec/inflater.cpp|#include "access/reader_base.h"
codec/digest.h|#include <xar/xar.h>
toc/archive.h|#include "access/reader_registry.h"
access/cursor_pool.h|#include "extract/extract.h"
codec/base64.cpp|#include "toc/toc.h"
toc/toc.cpp|#include "reader_registry.h"
toc/toc.cpp|#include "../access/reader_registry.h"
EOF
    touch "$scratch/src/stray.cpp"
    "$0" "$scratch/src" >/dev/null 2>&1 && { echo "not caught: a unit outside the layers" >&2; status=1; }
    exit $status
fi

src=$(realpath "${1:-$here/../xar/src}")
rank() {
    local i
    for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
    echo -1
}
status=0
while IFS= read -r file; do
    rel=${file#"$src"/}
    layer=${rel%%/*}
    own=$(rank "$layer")
    if [ "$rel" = "$layer" ] || [ "$own" -lt 0 ]; then
        echo "$rel: outside the layers (${layers[*]})" >&2
        status=1
        continue
    fi
    while IFS=: read -r number header; do
        case $header in
        '<xar/'*)
            if [ "$layer" = codec ]; then
                echo "$rel:$number: codec includes XAR's $header" >&2
                status=1
            fi ;;
        '"'*)
            name=${header#\"}; name=${name%\"}
            to=${name%%/*}
            theirs=$(rank "$to")
            if [ "$to" = "$name" ] || [ "$theirs" -lt 0 ] || [ ! -f "$src/$name" ]; then
                echo "$rel:$number: \"$name\" is not a header of a layer" >&2
                status=1
            elif [ "$theirs" -gt "$own" ]; then
                echo "$rel:$number: $layer includes $name, from the higher layer $to" >&2
                status=1
            fi ;;
        esac
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$file" |
             sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*([<"][^>"]*[>"]).*/\1:\2/')
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
exit $status
