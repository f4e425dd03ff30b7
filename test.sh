#!/usr/bin/env bash
# Builds everything and runs all unit and end-to-end tests, once per build kind:
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer, built with clang: memory
#            faults, and the tree stays clean for both compilers
#   release  optimised as shipped, less the shipped programs' link-time optimisation (minutes of
#            build on a small machine): timing races show here
#   tsan     ThreadSanitizer over the threaded modules and the end-to-end tests:
#            lock-order inversions and data races
# ./test.sh runs every kind in turn; MORVANTIS_BUILDS="release" ./test.sh only
# the kinds named. Other arguments go to ctest (for example -R e2e_).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
morvantis_install_deps
if ! morvantis_check_python_modules; then
    echo "The tests need the Python modules above; scripts/deps.sh lists their packages." >&2
    exit 1
fi
# Every peer the tests compare with is installed now: a test that finds one missing fails rather
# than skipping, so a broken install step cannot pass green (tests/peer_check.h, tests/e2e/peers.py).
export MORVANTIS_REQUIRE_PEERS=1

# A kind is its CMake options and the environment its tests run with; a new
# kind is one more entry in each table.
declare -A CMAKE_OPTIONS=(
    [asan]="-DCMAKE_BUILD_TYPE=Debug -DMORVANTIS_SANITIZE=ON -DMORVANTIS_WERROR=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"
    # g++ 12's optimiser warns falsely inside the standard library (-Wrestrict):
    # warnings stop the build only in the debug kinds.
    [release]="-DCMAKE_BUILD_TYPE=Release -DMORVANTIS_WERROR=OFF -DMORVANTIS_LTO=OFF"
    [tsan]="-DCMAKE_BUILD_TYPE=Debug -DMORVANTIS_TSAN=ON -DMORVANTIS_WERROR=ON"
)
declare -A TEST_ENVIRONMENT=(
    [asan]="ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    [release]=""
    # A report fails the unit test, or the end-to-end test through the emulator's exit status.
    [tsan]="TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:exitcode=66}"
)
# What a kind builds and runs when not everything: build targets and ctest label filter. The
# TSan pass keeps to the programs whose threads share state and the helper programs the end-to-end
# tests run, so CI stays short; of the tools' program only its threaded tests run (sensors_threaded).
declare -A BUILD_TARGETS=(
    [tsan]="MorvantisEmulator ErrorListener morvantis_foundation_tests morvantis_inspection_tests
            morvantis_comms_tests morvantis_program_tests morvantis_host_tests
            morvantis_web_tests morvantis_services_tests morvantis_sensors_tests
            ocr_font_builder SoapDimeClient"
)
declare -A TEST_LABELS=(
    [tsan]="^(foundation|inspection|comms|program|host|web|services|sensors_threaded|e2e)$"
)
# Tests a kind leaves out (a pattern for ctest -E per kind), with the reason; none at present.
declare -A TEST_EXCLUDE=()
KINDS=(${MORVANTIS_BUILDS:-asan release tsan})

# Builds one kind in build/<kind>-tests (build/release is run.sh's) and runs
# its suite; the ctest status.
run_suite() {
    local kind=$1
    shift
    local build=build/$kind
    [ "$kind" = release ] && build=build/release-tests
    if [ -z "${CMAKE_OPTIONS[$kind]+set}" ]; then
        echo "Unknown build kind '$kind' (known: ${!CMAKE_OPTIONS[*]})" >&2
        return 2
    fi
    echo "==== $kind build: $build"
    local targets=() labels=()
    # shellcheck disable=SC2206
    [ -n "${BUILD_TARGETS[$kind]+set}" ] && targets=(--target ${BUILD_TARGETS[$kind]})
    [ -n "${TEST_LABELS[$kind]+set}" ] && labels=(-L "${TEST_LABELS[$kind]}")
    [ -n "${TEST_EXCLUDE[$kind]+set}" ] && labels+=(-E "${TEST_EXCLUDE[$kind]}")
    # shellcheck disable=SC2086
    cmake -S . -B "$build" -G Ninja ${CMAKE_OPTIONS[$kind]} &&
        cmake --build "$build" -j "$(nproc)" "${targets[@]}" || return 1
    echo "==== $kind tests"
    # Two slots a core: a computing test takes two, an end-to-end test one (cmake/Morvantis.cmake).
    # shellcheck disable=SC2086
    env ${TEST_ENVIRONMENT[$kind]} ctest --test-dir "$build" --output-on-failure -j "$((2 * $(nproc)))" \
        "${labels[@]}" "$@"
}

failed=()
for kind in "${KINDS[@]}"; do
    run_suite "$kind" "$@" || failed+=("$kind")
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "Test suite failed in the build(s): ${failed[*]}" >&2
    exit 1
fi
echo "Test suite passed in the build(s): ${KINDS[*]}"
