#!/bin/sh
# bench.sh: the benchmark suite. Builds the release configuration's benchmark
# programs, runs each operation interleaved with its baseline over many short
# repetitions on the least busy core (taskset), and prints the table of ratios
# (median and minimum) and one summary line (bench/report.py). Stages:
#   1. check, names, lookup, open/close, fresh-process probes, memory: 1 core
#   2. thread scaling, 1 to 8 threads: the 8 least busy cores
#   3. check time against policy size: 1 core; rendered as an SVG plot
#   4. the peer (libsepol), when the program was built: 1 core
#   5. the toolchain against checkpolicy (also groups over groups), then
#      verify, decompile, show and the queries on 4,000 types and 100,000
#      allows (bench/queries.py), when a tavril command exists: 1 core
#   6. what assertions add to a compile, and templates against the same
#      policy written out, with the same command: 1 core
#   7. the language server's latencies, when tools/tavril is built: 2 cores
# Results go to build/release/bench-results/ (JSON of every repetition, the
# console logs, report.md, size.dat, check-vs-size.svg, toolchain.md,
# queries.md).
#   scripts/bench.sh            the whole suite (about 3 minutes, 5 with the toolchain)
#   scripts/bench.sh --quick    few, shorter repetitions: a look, not a figure
#   scripts/bench.sh --docs     also copy the plot to docs/ for committing
# BENCH_REPETITIONS and BENCH_MIN_TIME (seconds per repetition) override the
# defaults of 30 and 0.02.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

reps=${BENCH_REPETITIONS:-30}
min_time=${BENCH_MIN_TIME:-0.02}
docs=0
toolchain_scale=
for arg in "$@"; do
    case "$arg" in
        --quick) reps=${BENCH_REPETITIONS:-5}; min_time=${BENCH_MIN_TIME:-0.005}; toolchain_scale=0.1 ;;
        --docs) docs=1 ;;
        *) echo "usage: scripts/bench.sh [--quick] [--docs]" >&2; exit 2 ;;
    esac
done
jobs=${TAVRIL_JOBS:-4}
build=build/release
bin=$build/bench
out=$build/bench-results

echo "=== bench: configure and build ($build)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target tavril_ratio_bench
# The peer and the tavril command, where this tree has them.
for target in tavril_peer_bench tavril_cli; do
    if [ -n "$(find "$build" -maxdepth 4 -type d -name "$target.dir" -print -quit)" ]; then
        cmake --build --preset release -j "$jobs" --target "$target"
    fi
done
rm -rf "$out"
mkdir -p "$out"

# The n CPUs with the most idle time over one second, comma-separated.
idle_cpus() {
    { grep '^cpu[0-9]' /proc/stat; sleep 1; grep '^cpu[0-9]' /proc/stat; } | awk -v n="$1" '
        { idle = $5 + $6; total = 0; for (i = 2; i <= NF; i++) total += $i
          if ($1 in t0) { dt = total - t0[$1]; busy[$1] = dt > 0 ? 1 - (idle - i0[$1]) / dt : 1 }
          else { t0[$1] = total; i0[$1] = idle } }
        END { for (c in busy) printf "%.3f %s\n", busy[c], substr(c, 4) }' |
        sort -n | head -n "$1" | awk '{ print $2 }' | paste -sd, -
}

# run STAGE CPUS PROGRAM FILTER [REPETITIONS]: one stage, every repetition
# kept, the benchmarks of the filter in random interleaved order.
run() {
    stage=$1 cpus=$2 program=$3 filter=$4 stage_reps=${5:-$reps}
    echo "=== bench: $stage on CPU $cpus, $stage_reps repetitions of ${min_time}s"
    taskset -c "$cpus" "$bin/$program" --benchmark_filter="$filter" \
        --benchmark_repetitions="$stage_reps" --benchmark_min_time="$min_time" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$out/$stage.json" --benchmark_out_format=json >"$out/$stage.log" 2>&1 ||
        { tail -n 20 "$out/$stage.log"; echo "bench: $stage failed" >&2; exit 1; }
}

one=$(idle_cpus 1)
run ratios "$one" tavril_ratio_bench '^(check|name-to-id|id-to-name|lookup|open-close|cold|memory)/'
run threads "$(idle_cpus 8)" tavril_ratio_bench '^threads/' $(( (reps + 2) / 3 ))
run size "$(idle_cpus 1)" tavril_ratio_bench '^size/' $(( (reps + 2) / 3 ))
if [ -x "$bin/tavril_peer_bench" ]; then
    run peer "$(idle_cpus 1)" tavril_peer_bench '.' $(( (reps + 2) / 3 ))
else
    echo "=== bench: peer skipped: tavril_peer_bench not built (libsepol-dev, checkpolicy)"
fi

# --- Toolchain ---------------------------------------------------------------
# `tavril compile` of a large source (100,000 types, 200 classes of 32
# permissions with 1,000 sender types each) in time per megabyte and peak
# memory, against checkpolicy on the equivalent policy.conf; `tavril verify`
# and `tavril decompile` of the compiled file (bench/toolchain.py, which
# writes toolchain.md). The tavril command is built apart from the library:
# TAVRIL_CLI, else build/release/tools/tavril/tavril, else tavril on PATH.
# Without one the stage is skipped.
tavril_cli=${TAVRIL_CLI:-}
[ -n "$tavril_cli" ] || { [ -x "$build/tools/tavril/tavril" ] && tavril_cli=$build/tools/tavril/tavril; } ||
    tavril_cli=$(command -v tavril || true)
if [ -z "$tavril_cli" ]; then
    echo "=== bench: toolchain skipped: no tavril command (set TAVRIL_CLI, or build tools/tavril)"
else
    # The compiler reads files and pieces of a file on every core it has; the
    # peer's uses one. toolchain.py runs ours on these cores and on one.
    cpus=$(idle_cpus "$(( $(nproc) < 8 ? $(nproc) : 8 ))")
    echo "=== bench: toolchain with $tavril_cli on CPUs $cpus"
    taskset -c "$cpus" python3 bench/toolchain.py "$tavril_cli" "$out" ${toolchain_scale:+--scale "$toolchain_scale"}
    cpu=$(idle_cpus 1)
    # What 1,000 never rules over groups and ranges add to the compile of
    # 4,000 types, 100 classes and 100,000 allows (bench/assertions.py, which
    # writes assertions.md).
    echo "=== bench: assertions with $tavril_cli on CPU $cpu"
    taskset -c "$cpu" python3 bench/assertions.py "$tavril_cli" "$out" ${toolchain_scale:+--scale "$toolchain_scale"}
    # verify, decompile, show and the queries on a file of 4,000 types and
    # 100,000 allows, under /usr/bin/time -v (bench/queries.py: queries.md).
    echo "=== bench: file readers with $tavril_cli on CPU $cpu"
    taskset -c "$cpu" python3 bench/queries.py "$tavril_cli" "$out" ${toolchain_scale:+--scale "$toolchain_scale"}
    # Templates: 1,000 instances against the same policy written out
    # (bench/templates.py, which writes templates.md).
    echo "=== bench: templates with $tavril_cli on CPU $cpu"
    taskset -c "$cpu" python3 bench/templates.py "$tavril_cli" "$out"
fi

# --- Language server ---------------------------------------------------------
# Diagnostics after a change (a 2,000-line module, a 170,000-line source) and
# hover and definition during a check (bench/lsp_bench.cpp): the reader and
# the worker thread, on two cores. Its table goes to lsp.txt, not the report.
if cmake --build --preset release -j "$jobs" --target tavril_lsp_bench >/dev/null 2>&1; then
    cpus=$(idle_cpus 2)
    echo "=== bench: language server on CPUs $cpus"
    taskset -c "$cpus" "$bin/tavril_lsp_bench" --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true >"$out/lsp.txt" 2>&1 ||
        { tail -n 20 "$out/lsp.txt"; echo "bench: language server failed" >&2; exit 1; }
else
    echo "=== bench: language server skipped: tavril_lsp_bench not built (tools/tavril)"
fi
# ---------------------------------------------------------------------------

echo "=== bench: report ($out/report.md)"
python3 bench/report.py "$out" "$out"/*.json
[ ! -f "$out/toolchain.md" ] || cat "$out/toolchain.md"
[ ! -f "$out/assertions.md" ] || cat "$out/assertions.md"
[ ! -f "$out/queries.md" ] || cat "$out/queries.md"
[ ! -f "$out/templates.md" ] || cat "$out/templates.md"
[ ! -f "$out/lsp.txt" ] || cat "$out/lsp.txt"
if [ -f "$out/size.dat" ]; then
    gnuplot -e "data='$out/size.dat'; out='$out/check-vs-size.svg'" bench/size.gp
    echo "plot: $out/check-vs-size.svg"
    [ "$docs" -eq 0 ] || { cp "$out/check-vs-size.svg" docs/performance-check-vs-size.svg &&
        echo "plot copied to docs/performance-check-vs-size.svg"; }
fi
