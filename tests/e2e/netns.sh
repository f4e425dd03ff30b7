#!/bin/sh
# Runs the command in a fresh network namespace with loopback up, so that
# tests may bind the fixed ports. Without the right to do so it runs as is.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
