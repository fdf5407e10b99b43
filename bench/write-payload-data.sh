#!/usr/bin/env bash
# Writes Xcode-shaped installer payloads from this machine's /usr, once, into DIR:
#   bench/write-payload-data.sh BUILD_DIR DIR      (as root: the tree is put together with
#                                                   bind mounts in a namespace of its own)
#   tree.cpio     a cpio odc stream (GNU cpio -H odc, fed by find) of about 6.3 GB in about
#                 300,000 entries: /usr (less /usr/local and the JVM) as
#                 Xcode.app/Contents/Developer/usr, SDK folders (headers, manuals, docs)
#                 three times over, and a hard-linked Python tree
#   tree.list     its names in stream order; small-file.txt: its last small file
#   Content.pbzx  tree.cpio as pbzx, 16 MiB xz chunks; Payload.gz: tree.cpio gzip'd (pigz)
#   Xcode.xip     Metadata and Content (the pbzx), stored
#   Example.pkg   Distribution and com.example.pkg/{PackageInfo,Bom,Payload}, stored
# Each is skipped when it is there already.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1") dir=$(realpath -m "$2")

if [ "${3:-}" = --in-namespace ]; then
    # The tree lives on a tmpfs of this namespace: its bind mounts and copies vanish with
    # it, so nothing here ever removes a path that could lead into /usr.
    stage=$(mktemp -d)
    mount -t tmpfs -o mode=0755 pelto-payload-tree "$stage"
    cd "$stage"
    developer=Xcode.app/Contents/Developer
    bind() {  # SOURCE TARGET
        mkdir -p "$2"
        mount --bind -o ro "$1" "$2"
    }
    bind /usr "$developer/usr"
    full="include share/man share/icons share/cmake-3.25 share/vim share/perl share/zoneinfo share/mime share/doc
          lib/python3 lib/node_modules"
    for sdk in MacOSX iPhoneOS:full iPhoneSimulator:headers; do
        parts=$full
        [ "${sdk#*:}" = headers ] && parts="include share/man"
        sdk=${sdk%%:*}
        for part in $parts; do
            bind "/usr/$part" "$developer/Platforms/$sdk.platform/Developer/SDKs/$sdk.sdk/usr/$part"
        done
    done
    # The only hard links: two names for every file of a Python tree (GNU cpio writes the
    # data into each). /usr's own few are left out, so that no link set can meet another
    # where odc's six octal digits of inode wrap past 262,143 entries.
    python=Xcode.app/Contents/SharedFrameworks/Python3.framework/Versions/3.11/lib
    lldb=Xcode.app/Contents/SharedFrameworks/LLDB.framework/Versions/A/Resources/Python/lib
    mkdir -p "$python" "$lldb"
    cp -a /usr/lib/python3.11 "$python/"
    cp -al "$python/python3.11" "$lldb/"
    # Directories before their contents, the link sets first (inode numbers below 262,144).
    {
        printf '%s\n' . ./Xcode.app ./Xcode.app/Contents
        find ./Xcode.app/Contents/SharedFrameworks
        find "./$developer" \( -path "./$developer/usr/local" -o -path "./$developer/usr/lib/jvm" \
            -o \( -type f -links +1 \) \) -prune -o -print
    } > "$dir/tree.list.part"
    cpio -o -H odc --renumber-inodes --quiet < "$dir/tree.list.part" > "$dir/tree.cpio.part"
    while read -r name; do
        if [ -f "$name" ] && [ ! -L "$name" ] && [ "$(stat -c %s "$name")" -lt 65536 ]; then
            echo "${name#./}" > "$dir/small-file.txt"
            break
        fi
    done < <(tac "$dir/tree.list.part")
    mv "$dir/tree.list.part" "$dir/tree.list"
    mv "$dir/tree.cpio.part" "$dir/tree.cpio"
    exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "writing the payload tree needs root (bind mounts)" >&2; exit 2; }
mkdir -p "$dir"
if [ ! -s "$dir/tree.cpio" ]; then
    echo "writing tree.cpio ..." >&2
    unshare --mount --propagation private "$0" "$build" "$dir" --in-namespace
fi
if [ ! -s "$dir/Content.pbzx" ]; then
    echo "writing Content.pbzx (xz on every core: minutes) ..." >&2
    "$build/bench/pelto-bench-write-pbzx" "$dir/tree.cpio" "$dir/Content.pbzx.part" >/dev/null
    mv "$dir/Content.pbzx.part" "$dir/Content.pbzx"
fi
if [ ! -s "$dir/Payload.gz" ]; then
    echo "writing Payload.gz ..." >&2
    pigz -c "$dir/tree.cpio" > "$dir/Payload.gz.part"
    mv "$dir/Payload.gz.part" "$dir/Payload.gz"
fi

small="$dir/small"
mkdir -p "$small"
cat > "$small/Metadata" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>SignedComponentVersion</key>
	<string>16.0</string>
	<key>Version</key>
	<integer>1</integer>
</dict>
</plist>
PLIST
cat > "$small/Distribution" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<installer-gui-script minSpecVersion="2">
    <title>Example</title>
    <pkg-ref id="com.example.pkg"/>
    <choices-outline><line choice="default"><line choice="com.example.pkg"/></line></choices-outline>
    <choice id="default"/>
    <choice id="com.example.pkg" visible="false"><pkg-ref id="com.example.pkg"/></choice>
    <pkg-ref id="com.example.pkg" version="1.0" onConclusion="none">#com.example.pkg</pkg-ref>
</installer-gui-script>
XML
cat > "$small/PackageInfo" <<XML
<?xml version="1.0" encoding="utf-8"?>
<pkg-info format-version="2" identifier="com.example.pkg" version="1.0" install-location="/" auth="root">
    <payload numberOfFiles="$(wc -l < "$dir/tree.list")" installKBytes="$(( $(stat -c %s "$dir/tree.cpio") / 1024 ))"/>
</pkg-info>
XML
{ printf 'BOMStore'; head -c 504 /dev/zero; } > "$small/Bom"  # a stand-in: nothing here reads it
if [ ! -s "$dir/Xcode.xip" ]; then
    echo "writing Xcode.xip ..." >&2
    python3 "$here/write-payload-archive.py" "$dir/Xcode.xip.part" Metadata="$small/Metadata" Content="$dir/Content.pbzx"
    mv "$dir/Xcode.xip.part" "$dir/Xcode.xip"
fi
if [ ! -s "$dir/Example.pkg" ]; then
    echo "writing Example.pkg ..." >&2
    python3 "$here/write-payload-archive.py" "$dir/Example.pkg.part" Distribution="$small/Distribution" \
        com.example.pkg/PackageInfo="$small/PackageInfo" com.example.pkg/Bom="$small/Bom" \
        com.example.pkg/Payload="$dir/Payload.gz"
    mv "$dir/Example.pkg.part" "$dir/Example.pkg"
fi
