#!/usr/bin/env bash
# Builds the Release programs and starts the emulator.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
morvantis_install_deps

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$build" -j "$(nproc)"

if [ ! -x "$build/host/MorvantisEmulator" ]; then
    echo "The emulator program is not built yet; see README.md." >&2
    exit 1
fi
export MORVANTIS_HOME=${MORVANTIS_HOME:-$PWD/build/home}
mkdir -p "$MORVANTIS_HOME"
exec "$build/host/MorvantisEmulator" "$@"
