#!/bin/sh
# Runs a test program in a private mount namespace with a fresh tmpfs on /Volumes, so that
# its volumes never touch the machine's. Where that cannot be done (not root, no /dev/fuse,
# no namespaces) the program runs as it is, told why, and its volume tests skip.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ] && unshare --mount --propagation private true 2>/dev/null; then
    # /Volumes must exist to be covered; made as the README says, it stays empty.
    [ -d /Volumes ] || install -d -m 1777 /Volumes
    exec unshare --mount --propagation private \
        sh -c 'mount -t tmpfs -o mode=1777 pelto-test /Volumes && exec "$@"' sh "$@"
fi
PELTO_FUSE_UNAVAILABLE="volume tests need root, /dev/fuse and mount namespaces" exec "$@"
