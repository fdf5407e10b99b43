#!/bin/sh
# Runs a test program on a session bus of its own (dbus-run-session) in a private mount
# namespace (in-mount-namespace.sh). The bus starts no services on demand
# (session-bus.conf). Without dbus-run-session it runs with no bus, and the tests that need
# one skip.
here=$(dirname "$0")
if command -v dbus-run-session >/dev/null 2>&1; then
    exec "$here/in-mount-namespace.sh" dbus-run-session --config-file="$here/session-bus.conf" -- "$@"
fi
exec "$here/in-mount-namespace.sh" "$@"
