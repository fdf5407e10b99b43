#!/bin/sh
# Makes the Debian package from the build, unpacks it into a scratch root as dpkg would, and
# checks that every file lands where it belongs: the program, the two desktop entries, the
# default for XAR archives, the *.xip glob, the manual page, the copyright and the changelog,
# nothing else; that it depends on fuse3 and the libraries it links; that its postinst makes
# /Volumes; and that lintian finds no error in it.
#   package_check.sh BUILD_DIR
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >/dev/null
set -- "$scratch"/out/pelto_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "no single pelto_*.deb: $*" >&2; exit 1; }
deb=$1
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"
root=$scratch/root

expected='usr/bin/pelto
usr/share/applications/mimeapps.list
usr/share/applications/org.pelto.Pelto.ExpandFull.desktop
usr/share/applications/org.pelto.Pelto.desktop
usr/share/doc/pelto/changelog.Debian.gz
usr/share/doc/pelto/copyright
usr/share/man/man1/pelto.1.gz
usr/share/mime/packages/pelto.xml'
found=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
[ "$found" = "$expected" ] || { printf 'installed:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2; exit 1; }

test -x "$root/usr/bin/pelto"
"$root/usr/bin/pelto" 2>&1 | grep -q '^usage: pelto ARCHIVE' || { echo "the installed program does not run" >&2; exit 1; }
desktop-file-validate "$root/usr/share/applications/org.pelto.Pelto.desktop"
grep -qx 'Exec=pelto %F' "$root/usr/share/applications/org.pelto.Pelto.desktop"
desktop-file-validate "$root/usr/share/applications/org.pelto.Pelto.ExpandFull.desktop"
grep -qx 'Exec=pelto --expand-full %F' "$root/usr/share/applications/org.pelto.Pelto.ExpandFull.desktop"
grep -q 'pattern="\*.xip"' "$root/usr/share/mime/packages/pelto.xml"
grep -qx 'application/x-xar=org.pelto.Pelto.desktop' "$root/usr/share/applications/mimeapps.list"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/pelto.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "manual page: $warnings" >&2; exit 1; }
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/usr/share/man/man1/pelto.1.gz" | grep -q 'pelto - show XAR archives'

depends=$(dpkg-deb -f "$deb" Depends)
for package in fuse3 libfuse3-3 libglib2.0-0 libc6; do
    echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$package" ||
        { echo "Depends lacks $package: $depends" >&2; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = pelto ]
test -x "$scratch/control/postinst"
grep -q 'install -d -m 1777 /Volumes' "$scratch/control/postinst"
# The changelog names the package's own version, and lintian finds no error (its one warning
# asks for the bug that announces a package new to Debian's archive, which this is not for).
version=$(zcat "$root/usr/share/doc/pelto/changelog.Debian.gz" | sed -n '1s/^pelto (\([^)]*\)).*/\1/p')
[ "$version" = "$(dpkg-deb -f "$deb" Version)" ] ||
    { echo "changelog is of $version, the package $(dpkg-deb -f "$deb" Version)" >&2; exit 1; }
if command -v lintian >/dev/null 2>&1; then
    errors=$(lintian "$deb" 2>/dev/null | grep '^E:' || true)
    [ -z "$errors" ] || { echo "lintian: $errors" >&2; exit 1; }
fi
echo "packaged: $(basename "$deb")"
