# Sourced by run.sh and test.sh: installs the Debian packages the build and
# the tests need, only those that are missing.
# What building and running the emulator needs (run.sh installs only these).
MORVANTIS_RUN_PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config
    zlib1g-dev libpng-dev libjpeg62-turbo-dev libboost-dev libpugixml-dev gsoap libgsoap-dev
    python3 socat
)
# What the tests need besides (test.sh installs everything).
MORVANTIS_PACKAGES=(
    "${MORVANTIS_RUN_PACKAGES[@]}"
    clang libclang-rt-14-dev lld
    libgtest-dev libgmock-dev
    iproute2 util-linux curl lftp chrony
    nmap tshark chromium
    openjdk-17-jdk-headless
    tzdata
    dmtx-utils zint zbar-tools zxing-cpp-tools libpostscriptbarcode ghostscript
    fonts-ocr-a fonts-ocr-b fonts-dejavu-core tesseract-ocr tesseract-ocr-eng
)

# Every Python module a test imports, and the Debian package that brings it.
# Packages are installed without their recommendations, so a module that a
# package only recommends (pymodbus's serial_asyncio) is named here itself.
MORVANTIS_PYTHON_MODULES=(
    "PIL:python3-pil"
    "numpy:python3-numpy"
    "scipy:python3-scipy"
    "cv2:python3-opencv"
    "skimage:python3-skimage"
    "serial_asyncio:python3-serial-asyncio"
    "pymodbus.client:python3-pymodbus"
    "pylibdmtx:python3-pylibdmtx"
    "requests:python3-requests"
    "zxingcpp:python3-zxing-cpp"
    "pyzbar:python3-pyzbar"
    "reportlab:python3-reportlab"
    "zeep:python3-zeep"
)
# Only for the benchmarks (-DMORVANTIS_BENCH=ON): Google Benchmark and OpenCV to compare with.
MORVANTIS_BENCH_PACKAGES=(nginx-light wrk libbenchmark-dev libopencv-dev libdmtx-dev libzxing-dev libzbar-dev libtesseract-dev tesseract-ocr-eng libmodbus-dev)

# With "run", only what building and running the emulator needs.
morvantis_install_deps() {
    local wanted=() missing=() entry
    if [ "${1:-}" = run ]; then
        wanted=("${MORVANTIS_RUN_PACKAGES[@]}")
    else
        wanted=("${MORVANTIS_PACKAGES[@]}")
        for entry in "${MORVANTIS_PYTHON_MODULES[@]}"; do
            wanted+=("${entry#*:}")
        done
    fi
    for pkg in "${wanted[@]}"; do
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

# Imports every module the tests use with the interpreter the tests run
# (Debian's), and names the package of each one that fails. Non-zero then.
morvantis_check_python_modules() {
    local entry module pkg failed=0
    for entry in "${MORVANTIS_PYTHON_MODULES[@]}"; do
        module=${entry%%:*}
        pkg=${entry#*:}
        if ! /usr/bin/python3 -c "import $module" >/dev/null 2>&1; then
            echo "Python module '$module' cannot be imported: install the Debian package $pkg" \
                "(apt-get install $pkg). The error:" >&2
            /usr/bin/python3 -c "import $module" 2>&1 | tail -n 1 >&2
            failed=1
        fi
    done
    return $failed
}
