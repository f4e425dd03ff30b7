#!/usr/bin/env bash
# Builds the Release programs and starts the emulator with the default camera
# model and the bundled image sequence; prints where clients connect.
# Arguments are passed on, e.g. ./run.sh Model=ZOR_Q12 SystemTerminalPort=4000
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
morvantis_install_deps run

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$build" -j "$(nproc)"

if [ ! -x "$build/host/MorvantisEmulator" ]; then
    echo "The emulator program is not built yet; see README.md." >&2
    exit 1
fi
export MORVANTIS_HOME=${MORVANTIS_HOME:-$PWD/build/home}
mkdir -p "$MORVANTIS_HOME"

# The bundled image sequence, unless the profile already names one.
profile="$MORVANTIS_HOME/MorvantisEmulator.INI"
if ! grep -qi '^\[Image Sequence\]' "$profile" 2>/dev/null; then
    [ -f testdata/sequence/Image001.BMP ] || /usr/bin/python3 testdata/make_sequence.py
    cat >>"$profile" <<INI
[Image Sequence]
Sequence Type=0
Directory=$PWD/testdata/sequence/
Prefix=Image
Extension=BMP
First Number=1
Last Number=4
FileDigits=3
INI
fi

"$build/host/MorvantisEmulator" "$@" &
emulator=$!
trap 'kill -TERM $emulator 2>/dev/null || true' TERM INT

socket="$MORVANTIS_HOME/ZOREmulatorFrame.sock"
ask() {
    /usr/bin/python3 - "$socket" "$1" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(2)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
print(s.makefile().readline().strip())
PY
}
terminal=""
for _ in $(seq 100); do
    kill -0 $emulator 2>/dev/null || break
    terminal=$(ask 0) && break
    sleep 0.1
done
if [ -n "$terminal" ]; then
    datalink=3247
    for arg in "$@"; do
        case $arg in DataLinkPort=*) datalink=${arg#DataLinkPort=} ;; esac
    done
    if [ "$datalink" = 3247 ] && grep -qi '^EmulatorDataLinkPort=' "$profile"; then
        datalink=$(grep -i '^EmulatorDataLinkPort=' "$profile" | tail -1 | cut -d= -f2)
    fi
    echo "Morvantis emulator running (pid $emulator), camera model type $(ask 1)"
    echo "  system terminal:  TCP port $terminal"
    echo "  data link:        TCP port $datalink"
    echo "  Modbus TCP:       port 502 (binding it needs root or CAP_NET_BIND_SERVICE)"
    echo "  web pages:        port 80 once enabled with 'W' 'S' 'S' (same right to bind)"
    echo "  host control:     $socket  (echo 2 | socat - UNIX-CONNECT:<path> ends it)"
    echo "  home folder:      $MORVANTIS_HOME"
fi
status=0
wait $emulator || status=$?
# A signal to this script interrupts the wait; the emulator's own end follows.
if kill -0 $emulator 2>/dev/null; then
    status=0
    wait $emulator || status=$?
fi
exit $status
