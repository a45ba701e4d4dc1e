#!/usr/bin/env bash
# Runs every fuzz target (or those named) for a given time each, starting
# from the seed corpus of tests/fuzz/seeds, and prints a summary table:
# executions, run time, and the crashing, leaking or hanging inputs found.
#
#   bench/fuzz/run_fuzz.sh                     # every target, 10 minutes each, two at once
#   bench/fuzz/run_fuzz.sh -t 60 -j 1 wal_name kvfd_list
#
# Options: -t SECONDS per target (600), -j how many run at once (2),
# -B build directory (build-san, configured and built when it has no
# fuzz programs yet), -o output directory (a new /tmp/kv-fuzz.XXXXXX).
# The output directory keeps each target's grown corpus (corpus/<target>),
# its findings (artifacts/<target>/crash-*, leak-*, timeout-*, oom-*) and
# its log (<target>.log).  Copy a finding to tests/fuzz/regressions/<target>/
# once it is fixed.  The fuzzers run under nice -n 19 with a 2 GB memory
# limit.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=600
jobs=2
build=build-san
out=""
while getopts "t:j:B:o:h" opt; do
    case $opt in
        t) seconds=$OPTARG ;;
        j) jobs=$OPTARG ;;
        B) build=$OPTARG ;;
        o) out=$OPTARG ;;
        *) sed -n '2,17p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets < <(ls tests/fuzz/seeds)
fi

if [ ! -x "$build/tests/fuzz/kv_fuzz_${targets[0]}" ]; then
    cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON -DKV_E2E_TESTS=OFF >/dev/null
    cmake --build "$build" --target kv_fuzz -j"$(nproc)"
fi
[ -n "$out" ] || out=$(mktemp -d /tmp/kv-fuzz.XXXXXX)
mkdir -p "$out"
echo "run_fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at once, output in $out"

run_one() {
    local t=$1
    mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
    # A finding stops the target: the run goes on with the next one.
    nice -n 19 "$build/tests/fuzz/kv_fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=120 \
        -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$out/artifacts/$t/" \
        "$out/corpus/$t" "tests/fuzz/seeds/$t" >"$out/$t.log" 2>&1 || true
    echo "run_fuzz: $t done"
}

running=0
for t in "${targets[@]}"; do
    if [ ! -x "$build/tests/fuzz/kv_fuzz_$t" ]; then
        echo "run_fuzz: no fuzz program for $t" >&2
        exit 1
    fi
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

echo
echo "| Target | Executions | Seconds | Corpus | Findings |"
echo "|---|---:|---:|---:|---|"
for t in "${targets[@]}"; do
    log="$out/$t.log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    corpus=$(find "$out/corpus/$t" -type f | wc -l)
    findings=$(cd "$out/artifacts/$t" && ls | tr '\n' ' ')
    echo "| $t | ${execs:-?} | ${secs:-stopped} | $corpus | ${findings:-none} |"
done
