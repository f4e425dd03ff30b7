#!/bin/sh
# Runs the command in a fresh network namespace with loopback up, so that
# tests may bind the fixed ports. Without the right to do so it runs as is.
# The namespace's own ephemeral ports stay below the listeners the emulator opens
# at fixed high ports (EtherNet/IP 44818, Ethernet terminals 50000 + id): an
# outgoing connection that took one of those as its local port would keep the
# listener from binding.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up &&
        { echo "20000 32767" >/proc/sys/net/ipv4/ip_local_port_range; } 2>/dev/null
        exec "$@"' sh "$@"
fi
exec "$@"
