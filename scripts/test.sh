#!/bin/sh
# test.sh: every test. Builds the release, the AddressSanitizer+UBSan and the
# ThreadSanitizer configurations, runs the whole suite in each, and fails on
# any failure or sanitizer report (sanitizers make the reporting test fail).
# Then it builds the Debian packages and checks them (lintian, and the
# README's programs built and run against the unpacked packages).
#   scripts/test.sh            all configurations
#   scripts/test.sh asan       only the ones named ("package": the packages)
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${TAVRIL_JOBS:-$(nproc)}
presets=${*:-release asan tsan package}

for preset in $presets; do
    if [ "$preset" = package ]; then
        echo "=== package: build and check the Debian packages"
        scripts/package.sh
        sh tests/packaging/check_packages.sh build/package
        continue
    fi
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset: test"
    ctest --preset "$preset" -j "$jobs"
done
[ $# -gt 0 ] || scripts/fuzz.sh  # full runs end with the bounded fuzzing stage (preset "fuzz")
echo "=== all tests passed: $presets"
