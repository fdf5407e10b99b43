#!/usr/bin/env bash
# Rebuilds sample.xar, the archive the README opens: a small tree shaped like a flat
# installer package, written by bsdtar.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p Resources/en.lproj pelto.pkg
cat > Distribution <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<installer-gui-script minSpecVersion="1">
    <title>pelto sample</title>
    <pkg-ref id="org.example.pelto.sample">pelto.pkg</pkg-ref>
</installer-gui-script>
XML
printf 'Welcome to the pelto sample archive.\n' > Resources/en.lproj/Welcome.txt
printf '<pkg-info identifier="org.example.pelto.sample" version="1.0"/>\n' > pelto.pkg/PackageInfo
seq 1 2000 | sed 's/^/payload line /' > pelto.pkg/Payload
chmod 0755 pelto.pkg Resources Resources/en.lproj
touch -d '2026-01-02 03:04:05 UTC' Distribution Resources/en.lproj/Welcome.txt pelto.pkg/* pelto.pkg Resources/en.lproj Resources
bsdtar --format=xar --options xar:compression=gzip -cf "$here/sample.xar" Distribution Resources pelto.pkg
