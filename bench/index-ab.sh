#!/usr/bin/env bash
# Opening the 100,000-entry archive and building its whole index, this build against another
# version's: COUNT rounds (41 by default) of each build's pelto-index-timer in turn (this,
# other; other, this; ...), so that both meet the same machine load; the medians and the
# median of the rounds' differences (this - other).
#   OTHER=BUILD_DIR bench/index-ab.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../build}")
other=$(realpath "${OTHER:?OTHER=BUILD_DIR: the build to compare with}")
for dir in "$build" "$other"; do
    [ -x "$dir/bench/pelto-index-timer" ] || { echo "no $dir/bench/pelto-index-timer: build it first" >&2; exit 2; }
done
count=${COUNT:-41}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$(dirname "$0")/write-many-archive.sh" "$work/many.xar"
seconds() { read -r s _ < <("$1/bench/pelto-index-timer" "$work/many.xar"); echo "$s"; }
# One line per round: this build's seconds, then the other's.
for round in $(seq "$count"); do
    if (( round % 2 )); then
        mine=$(seconds "$build"); theirs=$(seconds "$other")
    else
        theirs=$(seconds "$other"); mine=$(seconds "$build")
    fi
    echo "$mine $theirs"
done > "$work/rounds"
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "open + whole index, $count rounds: $build median $(awk '{print $1}' "$work/rounds" | median) s," \
     "$other median $(awk '{print $2}' "$work/rounds" | median) s"
awk '{print $1 - $2}' "$work/rounds" | sort -g |
    awk '{v[NR]=$1} END {printf "this - other, round by round: median %+.3f s, quartiles %+.3f s and %+.3f s\n", v[int((NR+1)/2)], v[int((NR+3)/4)], v[int((3*NR+1)/4)]}'
