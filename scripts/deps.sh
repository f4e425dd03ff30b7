# Sourced by run.sh and test.sh: installs the Debian packages the build and
# the tests need, only those that are missing.
MORVANTIS_PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config
    zlib1g-dev libpng-dev libjpeg62-turbo-dev
    libgtest-dev libgmock-dev
    python3 python3-pil python3-numpy python3-opencv python3-scipy python3-pymodbus iproute2 util-linux socat curl
)
# Only for the benchmarks (-DMORVANTIS_BENCH=ON): Google Benchmark and OpenCV to compare with.
MORVANTIS_BENCH_PACKAGES=(libbenchmark-dev libopencv-dev)

morvantis_install_deps() {
    local missing=()
    for pkg in "${MORVANTIS_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
