#!/bin/sh
# fuzz.sh: the bounded fuzzing stage of the test suite. Builds the libFuzzer
# targets (preset "fuzz": clang, ASan + UBSan), then runs each for
# FUZZ_SECONDS over a scratch copy of its committed corpus, the targets side
# by side (one per core, up to their number; by default 60 s each, or, when
# they need more rounds than two, 120 s shared by the rounds, no less than
# 20 s each: the stage stays about two minutes on two cores), and
# fails on any finding: a crash, a violated property, a leak, a timeout or an
# out-of-memory input. Inputs that cause one are kept in build/fuzz/findings/
# (turn each into a file under fuzz/regressions/<target>/).
#   scripts/fuzz.sh                every target
#   scripts/fuzz.sh entry_fuzz     only the ones named
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${TAVRIL_JOBS:-$(nproc)}
targets=${*:-policy_fuzz class_fuzz entry_fuzz verify_fuzz source_fuzz trace_fuzz suggest_fuzz lsp_fuzz scan_fuzz}
count=$(echo $targets | wc -w)
rounds=$(( (count + jobs - 1) / jobs ))
if [ "$rounds" -le 2 ]; then default_seconds=60; else default_seconds=$(( 120 / rounds )); fi
[ "$default_seconds" -ge 20 ] || default_seconds=20
seconds=${FUZZ_SECONDS:-$default_seconds}
root=$(pwd)
# Strings the library compares must end inside their buffers, not merely
# differ before the end.
export ASAN_OPTIONS="strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

echo "=== fuzz: configure and build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavril-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

# The longest input a target is given: enough for the source targets to
# reach the structural limits (nesting, key segments) that guard the parser.
max_len_of() {
    case "$1" in
        source_fuzz | lsp_fuzz | scan_fuzz) echo 65536 ;;
        suggest_fuzz) echo 16384 ;;
        *) echo 4096 ;;
    esac
}

# Runs one target and leaves its verdict in $scratch/<target>/verdict.
run_target() {
    target=$1
    work=$scratch/$target
    mkdir -p "$work/corpus" "$work/artifacts"
    cp "fuzz/corpus/$target"/* "$work/corpus/"
    if "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len_of "$target")" -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1; then
        executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
        echo "fuzz: $target: $executions executions in $seconds s, no finding" >"$work/verdict"
    else
        echo "FINDING" >"$work/verdict"
    fi
}

# One target per core, up to their number, at a time.
echo "=== fuzz: $targets, $seconds s each, $jobs at a time"
running=0
for target in $targets; do
    run_target "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
done
wait

status=0
for target in $targets; do
    work=$scratch/$target
    if [ "$(cat "$work/verdict" 2>/dev/null)" = FINDING ] || [ ! -s "$work/verdict" ]; then
        status=1
        tail -n 60 "$work/log"
        mkdir -p "$root/build/fuzz/findings/$target"
        cp "$work/artifacts"/* "$root/build/fuzz/findings/$target/" 2>/dev/null || true
        echo "fuzz: $target: FINDING, input kept in build/fuzz/findings/$target/" >&2
    else
        cat "$work/verdict"
    fi
done
[ "$status" -eq 0 ] && echo "=== fuzz: no finding in: $targets"
exit "$status"
