#!/usr/bin/env bash
# Coverage-guided fuzzing campaign: builds every fuzz entry point with clang and libFuzzer
# (every library instrumented), runs each on a copy of its seed corpus, and prints one line per
# target: executions, coverage, crashes.
#
#   fuzz/run.sh [-t seconds] [-n executions] [-j jobs] [-p targets] [--keep] [target ...]
#
# -t  time per target (default 60 s); -n  stop after this many executions, or at -t if given
#     too, whichever comes first
# -j  parallel fuzzing processes per target (default 1); -p  targets run at once (default 1)
# --keep  copy the minimised new inputs into fuzz/corpus/<name>/ as seeds
# Targets are names such as modbus_frame or fuzz_modbus_frame; all when none are given.
# Findings stay under build/fuzz/campaign/<name>/: artifacts/ (crashes, hangs, leaks) and
# new/ (the inputs that add coverage, minimised).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="" runs="" jobs=1 side=1 keep=0 targets=()
while [ $# -gt 0 ]; do
    case $1 in
    -t) seconds=$2; shift 2 ;;
    -n) runs=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -p) side=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) targets+=("${1#fuzz_}"); shift ;;
    esac
done

source scripts/deps.sh
MORVANTIS_PACKAGES+=(clang libclang-rt-14-dev)
morvantis_install_deps

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVANTIS_FUZZ=ON -DMORVANTIS_SANITIZE=ON -DBUILD_TESTING=OFF >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/fuzz_*.cpp; do
        name=$(basename "$src" .cpp)
        targets+=("${name#fuzz_}")
    done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
# KS tasks alive at a leak check (started by an input, or with the program) hold a node glibc keeps
# for their thread_local destructor, freed when they end: not a leak of the input (fuzz/lsan.supp).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp}
# Inputs may make the program open connections or listen (Ethernet terminals, clients): each
# target runs in a network namespace of its own when the system allows it, so they reach nothing.
isolate=()
unshare -n true 2>/dev/null && isolate=(unshare -n)
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One target's campaign; its summary line goes to stdout, its verdict to the exit status.
campaign() {
    local name=$1
    bin=$build/fuzz/fuzz_$name
    work=$build/campaign/$name
    # Each run reports its own findings: those of an earlier run were reported then.
    rm -rf "$work/corpus" "$work/new" "$work/artifacts"
    mkdir -p "$work/corpus" "$work/new" "$work/artifacts"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/corpus/"
    local limit=()
    [ -n "$runs" ] && limit+=(-runs="$runs")
    [ -n "$seconds" ] || [ -n "$runs" ] || seconds=60
    [ -n "$seconds" ] && limit+=(-max_total_time="$seconds")
    local log=$work/fuzz.log
    # libFuzzer exits non-zero on a finding; the campaign goes on with the next target. A unit
    # counts as hung after 30 s: on a loaded machine shorter limits report the scheduler.
    local parallel=()
    [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
    (cd "$work" && "${isolate[@]}" "$root/$bin" "${limit[@]}" "${parallel[@]}" -print_final_stats=1 -timeout=30 \
        -rss_limit_mb=2048 -artifact_prefix=artifacts/ corpus >fuzz.log 2>&1) || true
    # Parallel jobs log apart; libFuzzer copies each job's log into its own as the job ends, so
    # the job logs are not added again (their figures would count twice).
    rm -f "$work"/fuzz-*.log
    # The inputs that add coverage beyond the seeds, minimised: merged onto a copy of the seeds,
    # whatever the merge adds is new.
    rm -rf "$work/merged"
    mkdir -p "$work/merged"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/merged/"
    "$bin" -merge=1 "$work/merged" "$work/corpus" >"$work/merge.log" 2>&1 || true
    for f in "$work/merged"/*; do
        [ -e "fuzz/corpus/$name/$(basename "$f")" ] || cp "$f" "$work/new/"
    done
    execs=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
    cov=$(grep -ho 'cov: [0-9]*' "$log" | awk '{print $2}' | sort -n | tail -1)
    ft=$(grep -ho 'ft: [0-9]*' "$log" | awk '{print $2}' | sort -n | tail -1)
    # Slow units are kept for a look but are no findings: crashes, leaks, hangs and memory are.
    found=$(find "$work/artifacts" -type f ! -name 'slow-unit-*' | wc -l)
    slow=$(find "$work/artifacts" -type f -name 'slow-unit-*' | wc -l)
    fresh=$(find "$work/new" -type f | wc -l)
    printf '%-20s executions %10s  cov %6s  ft %6s  new inputs %5s  findings %s  slow units %s\n' \
        "$name" "$execs" "${cov:-0}" "${ft:-0}" "$fresh" "$found" "$slow"
    if [ "$keep" -eq 1 ] && [ "$fresh" -gt 0 ]; then
        mkdir -p "fuzz/corpus/$name"
        cp -n "$work/new/"* "fuzz/corpus/$name/"
    fi
    [ "$found" -eq 0 ]
}

root=$PWD
status=0 running=0
for name in "${targets[@]}"; do
    campaign "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$side" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
