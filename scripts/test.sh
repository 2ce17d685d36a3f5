#!/bin/sh
# test.sh: every test. Builds the release, the AddressSanitizer+UBSan and the
# ThreadSanitizer configurations, runs the whole suite in each, and fails on
# any failure or sanitizer report (sanitizers make the reporting test fail).
#   scripts/test.sh            all configurations
#   scripts/test.sh asan       only the ones named
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${TAVRIL_JOBS:-$(nproc)}
presets=${*:-release asan tsan}

for preset in $presets; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset: test"
    ctest --preset "$preset" -j "$jobs"
done
[ $# -gt 0 ] || scripts/fuzz.sh  # full runs end with the bounded fuzzing stage (preset "fuzz")
echo "=== all tests passed: $presets"
