#!/usr/bin/env bash
# Hostile extended attributes (bench/write-xattr-archive.py) through a volume of
# build/tools/pelto-mount, each scenario on a fresh mount:
#   - 16 getfattr at a time asking for an honest 1 GiB value, again and again: a small
#     file's first read meanwhile, and SIGTERM;
#   - 16, then 64, getfattr waiting on a value whose data is a terabyte of xz stream padding
#     (sparse): the small file's read, a signal to one getfattr, and SIGTERM;
#   - ls -l and getfattr -d of entries with 65,000 attributes, and of 32,000 named ones;
#   - a security.capability attribute: listed, read, and carried by root's cp -a?
#   - for scale, the same slow value behind 256 MiB of padding, left to decode to its end;
# and the serving process's peak memory (VmHWM). Targets: the read within 2 s, each SIGTERM
# within 1 s, each listing within 1 s, peak under 256 MiB, the capability neither
# shown nor carried. Exit 1 if one is missed.
#   bench/xattr-hostile.sh [BUILD_DIR]   (PADDING=bytes of padding, default 1 TiB; LIMIT=seconds
#   a read or an end may take before it is cut off and counted as LIMIT, default 60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_start "$here/xattr-hostile.sh" tools/pelto-mount "${1:-}"
tool=$program
limit=${LIMIT:-60}
work=$(mktemp -d)
mp=/Volumes/pelto_hostile.xar
pid= askers=()
cleanup() {
    for p in "${askers[@]}" $pid; do kill -KILL "$p" 2>/dev/null || true; done
    fusermount3 -u -q "$mp" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
"$here/write-xattr-archive.py" "$work/hostile.xar" "${PADDING:-$((1 << 40))}"
read -r sys_getxattr sys_lgetxattr < <(printf '#include <sys/syscall.h>\nSYS_getxattr SYS_lgetxattr\n' | cpp -P | tail -1)

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
missed=0
report() {  # report WHAT SECONDS TARGET
    local mark=ok
    [ "$(echo "$2 <= $3" | bc)" -eq 1 ] || { mark=MISSED; missed=1; }
    printf '%-64s %8.3f s   (target %s s) %s\n' "$1" "$2" "$3" "$mark"
}
peak=0
mount_volume() {
    "$tool" "$work/hostile.xar" > "$work/out" &
    pid=$!
    until grep -q mounted "$work/out"; do sleep 0.01; done
}
note_peak() {
    local kib
    kib=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
    [ "$kib" -le "$peak" ] || peak=$kib
}
# Waits for a child of this shell to end (to be a zombie, which wait then reaps), LIMIT
# seconds at most: false if it had to be killed. Polled: a killer in a subshell would take
# this shell's EXIT trap with it. One killed is not waited for: a process waiting on a
# volume's answer dies only once the answer comes, or its server goes.
wait_ended() {
    local state tries=$((limit * 100))
    while [ "$tries" -gt 0 ]; do
        read -r _ _ state _ 2>/dev/null < "/proc/$1/stat" || state=Z
        if [ "$state" = Z ]; then
            wait "$1" 2>/dev/null || true
            return 0
        fi
        sleep 0.01
        tries=$((tries - 1))
    done
    kill -KILL "$1" 2>/dev/null || true
    return 1
}
stop_volume() {  # sets stopped to the seconds from SIGTERM to the tool's end (LIMIT if killed)
    local start
    note_peak
    start=$(now)
    kill -TERM "$pid"
    if wait_ended "$pid"; then stopped=$(since "$start"); else stopped=$limit; fi
    pid=
    for p in "${askers[@]}"; do wait "$p" 2>/dev/null || true; done
    askers=()
}
# Waits until every asker is inside getxattr, waiting for the volume's answer.
wait_asking() {
    local p call
    for p in "${askers[@]}"; do
        while :; do
            read -r call _ < "/proc/$p/syscall" || call=
            [ "$call" = "$sys_getxattr" ] || [ "$call" = "$sys_lgetxattr" ] && break
            sleep 0.01
        done
    done
}
# The small file's first read: its seconds, LIMIT if it takes that long.
read_small() {
    local start
    start=$(now)
    if timeout -s KILL "$limit" cat "$mp/small" > /dev/null; then since "$start"; else echo "$limit"; fi
}

# The honest 1 GiB value, asked for again and again by 16 at a time.
mount_volume
for _ in $(seq 16); do
    (while :; do getfattr -n user.big "$mp/big" > /dev/null 2>&1; done) &
    askers+=($!)
done
sleep 0.5
report "small file read during 16 askers of a 1 GiB value" "$(read_small)" 2
answer=$(timeout -s KILL "$limit" getfattr -n user.big "$mp/big" 2>&1 || true)
printf '%-64s %s\n' "what getfattr -n user.big says:" "${answer##*: }"
kill "${askers[@]}" 2>/dev/null || true
for p in "${askers[@]}"; do wait "$p" 2>/dev/null || true; done
askers=()
stop_volume
report "SIGTERM after 16 askers of a 1 GiB value" "$stopped" 1

# The value behind a terabyte of padding: 16 and 64 requests pending.
for count in 16 64; do
    mount_volume
    for _ in $(seq "$count"); do
        getfattr -n user.slow "$mp/slow" > /dev/null 2>&1 &
        askers+=($!)
    done
    wait_asking
    if [ "$count" -eq 16 ]; then
        report "small file read during 16 pending decodes" "$(read_small)" 2
        # SIGTERM, not SIGINT, which a shell without job control has its background jobs ignore.
        start=$(now)
        kill -TERM "${askers[0]}"
        if wait_ended "${askers[0]}"; then took=$(since "$start"); else took=$limit; fi
        report "SIGTERM of one getfattr waiting on a decode" "$took" 1
    fi
    stop_volume
    report "SIGTERM with $count decodes pending" "$stopped" 1
done

# Thousands of attributes on one entry, first asked after a fresh mount.
mount_volume
timed() {
    local start status=0
    start=$(now)
    timeout -s KILL "$limit" "$@" > /dev/null 2>&1 || status=$?
    if [ "$status" -eq 137 ]; then echo "$limit"; else since "$start"; fi
}
report "getfattr -d, 65,000 attributes (the index built)" "$(timed getfattr -d "$mp/many")" 1
report "ls -l of the entry with 65,000 attributes" "$(timed ls -l "$mp/many")" 1
report "getfattr -n user.last, 65,000 attributes" "$(timed getfattr -n user.last "$mp/many")" 1
report "getfattr -d, 32,000 named attributes" "$(timed getfattr -d "$mp/named")" 1
report "ls -l of the entry with 32,000 named attributes" "$(timed ls -l "$mp/named")" 1
report "getfattr -n user.attr31999 of 32,000" "$(timed getfattr -n user.attr31999 "$mp/named")" 1
printf '%-64s %s\n' "what getfattr -d of 32,000 names says:" \
    "$(getfattr --absolute-names -d "$mp/named" 2>&1 >/dev/null | sed 's/.*: //' | head -1)"
printf '%-64s %s\n' "getfattr -n user.last of 65,000:" "$(getfattr --absolute-names --only-values -n user.last "$mp/many")"

# A file capability in the archive.
listed=$(getfattr -d -m - "$mp/capable" 2>/dev/null | grep -c '^security\.' || true)
read_cap=$(getfattr -n security.capability "$mp/capable" 2>&1 | grep -c '^security\.capability=' || true)
cp -a "$mp/capable" "$work/copy"
carried=$(getfattr -d -m - "$work/copy" 2>/dev/null | grep -c '^security\.capability' || true)
printf '%-64s listed %s, read %s, carried by cp -a %s\n' "security.capability (0 = not):" "$listed" "$read_cap" "$carried"
[ "$listed$read_cap$carried" = 000 ] || missed=1
stop_volume

# What a decode left alone costs: the same value behind 256 MiB of padding, read to its end.
"$here/write-xattr-archive.py" "$work/hostile.xar" $((256 << 20))
mount_volume
whole=$(timed getfattr -n user.slow "$mp/slow")
stop_volume
printf '%-64s %8.3f s   (the terabyte: some %.0f s)\n' "one decode of 256 MiB of padding, not interrupted" "$whole" \
    "$(echo "$whole * 4096" | bc -l)"

printf '%-64s %8.1f MiB  (target 256 MiB)\n' "peak resident memory of pelto-mount (VmHWM)" "$(echo "$peak / 1024" | bc -l)"
[ "$peak" -lt $((256 * 1024)) ] || missed=1
exit "$missed"
