#!/usr/bin/env bash
# Builds and runs the tests in two passes: everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded modules and the end-to-end tests under
# ThreadSanitizer (lock-order inversions and data races). Arguments go to every ctest run.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
morvantis_install_deps

# The folders whose unit tests run threads; with the end-to-end tests they make the TSan pass.
threaded_labels='^(foundation|inspection|comms|net|host|e2e)$'

# One pass: configures and builds the kind of build, then runs its tests.
run_pass() {
    local kind=$1
    shift
    local build=build/$kind
    case $kind in
    asan)
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
            -DMORVANTIS_SANITIZE=ON -DMORVANTIS_WERROR=ON
        cmake --build "$build" -j "$(nproc)"
        ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
            UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
            ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
        ;;
    tsan)
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
            -DMORVANTIS_TSAN=ON -DMORVANTIS_WERROR=ON
        cmake --build "$build" -j "$(nproc)" --target MorvantisEmulator ErrorListener \
            morvantis_foundation_tests morvantis_inspection_tests morvantis_comms_tests \
            morvantis_net_tests morvantis_host_tests
        TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:exitcode=66} \
            ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L "$threaded_labels" "$@"
        ;;
    esac
}

run_pass asan "$@"
run_pass tsan "$@"
