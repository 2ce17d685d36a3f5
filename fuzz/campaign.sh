#!/bin/sh
# campaign.sh: a long fuzzing campaign (the fuzz-campaign build target runs it).
#
#   campaign.sh SECONDS FORKS BIN_DIR SEEDS_ROOT WORK_ROOT TARGET...
#
# Fuzzes each TARGET (the binary BIN_DIR/TARGET) in turn, for SECONDS with
# FORKS processes in libFuzzer's fork mode, on the work corpus
# WORK_ROOT/TARGET/corpus, seeded from SEEDS_ROOT/TARGET and kept, and grown,
# from one campaign to the next. Crashes, timeouts and out-of-memory inputs do
# not stop a campaign: each is saved under WORK_ROOT/TARGET/artifacts/. Prints
# the executions libFuzzer reports for each target, and fails at the end when
# any target has a finding or stopped before its time.
set -eu

if [ $# -lt 6 ]; then
    echo "usage: $0 SECONDS FORKS BIN_DIR SEEDS_ROOT WORK_ROOT TARGET..." >&2
    exit 2
fi
seconds=$1 forks=$2 bin_dir=$3 seeds_root=$4 work_root=$5
shift 5

# Strings the library compares must end inside their buffers, not merely
# differ before the end.
export ASAN_OPTIONS="strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=""
for target in "$@"; do
    work=$work_root/$target
    mkdir -p "$work/corpus" "$work/artifacts"
    for seed in "$seeds_root/$target"/*; do
        [ -e "$work/corpus/$(basename "$seed")" ] || cp "$seed" "$work/corpus/"
    done
    log=$work/campaign-$(date -u +%Y%m%dT%H%M%SZ).log
    echo "campaign: $target, $seconds s, $forks processes, log $log"
    status=0
    "$bin_dir/$target" -fork="$forks" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || status=$?

    # Fork mode's status lines begin "#<executions>: cov: ..."; the last one
    # counts every process's executions.
    executions=$(sed -n 's/^#\([0-9][0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
    findings=$(find "$work/artifacts" -type f | wc -l)
    echo "campaign: $target: ${executions:-0} executions, $findings findings, status $status"
    if [ "$findings" -ne 0 ]; then
        echo "campaign: $target: findings in $work/artifacts" >&2
        failed="$failed $target"
    elif [ "$status" -ne 0 ]; then
        # 72 is libFuzzer's status for a run stopped by a signal.
        echo "campaign: $target: stopped before its time (see $log)" >&2
        failed="$failed $target"
    fi
done
if [ -n "$failed" ]; then
    echo "campaign: failed:$failed" >&2
    exit 1
fi
echo "campaign: no finding in: $*"
