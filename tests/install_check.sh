#!/bin/sh
# Installs the build into a scratch prefix and checks what a desktop needs of it: the
# program, the two desktop entries (payloads as files, and as folders) that
# desktop-file-validate passes, the manual page, *.xip (with *.xar and *.pkg) recognised as
# application/x-xar once the MIME database is updated, and pelto the default for it over the
# file managers' own entries, unless the user chose another.
#   install_check.sh BUILD_DIR
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
DESTDIR="$scratch" cmake --install "$build" --prefix /usr >/dev/null
prefix="$scratch/usr"
test -x "$prefix/bin/pelto"
entry="$prefix/share/applications/org.pelto.Pelto.desktop"
desktop-file-validate "$entry"
grep -qx 'Exec=pelto %F' "$entry"
grep -qx 'MimeType=application/x-xar;' "$entry"
expanded="$prefix/share/applications/org.pelto.Pelto.ExpandFull.desktop"
desktop-file-validate "$expanded"
grep -qx 'Exec=pelto --expand-full %F' "$expanded"
grep -qx 'MimeType=application/x-xar;' "$expanded"
grep -qx 'Name=Pelto (payloads as folders)' "$expanded"
test -f "$prefix/share/mime/packages/pelto.xml"
test -f "$prefix/share/man/man1/pelto.1.gz"
XDG_DATA_HOME="$prefix/share" update-mime-database "$prefix/share/mime"
# Bytes with no magic of their own: only the globs can tell their type.
cd "$scratch"
for name in a.xip a.xar a.pkg; do
    head -c 64 /dev/zero | tr '\0' '\377' > "$name"
    type=$(XDG_DATA_HOME="$prefix/share" gio info -a standard::content-type "$name" | sed -n 's/^ *standard::content-type: //p')
    [ "$type" = application/x-xar ] || { echo "$name: $type, not application/x-xar" >&2; exit 1; }
done

# GIO's answer, with the system's entries (Nautilus's, which unpacks archives, where it is
# installed) in the data directory before ours: a default beats every association.
update-desktop-database "$prefix/share/applications"
default_handler() {
    PATH="$prefix/bin:$PATH" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
        XDG_DATA_DIRS="/usr/share:$prefix/share" gio mime application/x-xar | sed -n '1s/^.*: //p'
}
[ "$(default_handler)" = org.pelto.Pelto.desktop ] ||
    { echo "the default for XAR archives is $(default_handler)" >&2; exit 1; }
mkdir -p "$scratch/config"
printf '[Default Applications]\napplication/x-xar=org.pelto.Pelto.ExpandFull.desktop\n' > "$scratch/config/mimeapps.list"
[ "$(default_handler)" = org.pelto.Pelto.ExpandFull.desktop ] ||
    { echo "the user's own choice lost to $(default_handler)" >&2; exit 1; }
echo "installed and recognised"
