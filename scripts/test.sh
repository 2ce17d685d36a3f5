#!/bin/sh
# test.sh: every test. Builds the release, the AddressSanitizer+UBSan and the
# ThreadSanitizer configurations, runs the whole suite in each, and fails on
# any failure or sanitizer report (sanitizers make the reporting test fail).
# Then it builds the Debian packages and checks them (lintian, and the
# README's programs built and run against the unpacked packages), and ends
# with the bounded fuzzing stage. Each stage prints its time.
#   scripts/test.sh            all configurations
#   scripts/test.sh --fast     the everyday loop: the release build and its
#                              tests labelled `fast` (no sanitizer, no
#                              benchmark smoke runs, no packages, no fuzzing)
#   scripts/test.sh asan       only the ones named ("package": the packages)
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${TAVRIL_JOBS:-$(nproc)}
started=$(date +%s)
stage_start=$started

# Prints how long the stage that just ended took.
stage_done() {
    now=$(date +%s)
    echo "=== $1: $((now - stage_start)) s"
    stage_start=$now
}

build() {
    echo "=== $1: configure and build"
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
}

if [ "${1:-}" = --fast ]; then
    build release
    echo "=== release: test (label fast)"
    ctest --preset release -j "$jobs" -L fast
    stage_done "fast"
    echo "=== fast tests passed"
    exit 0
fi

presets=${*:-release asan tsan package}
for preset in $presets; do
    if [ "$preset" = package ]; then
        echo "=== package: build and check the Debian packages"
        scripts/package.sh
        sh tests/packaging/check_packages.sh build/package
        stage_done package
        continue
    fi
    build "$preset"
    echo "=== $preset: test"
    ctest --preset "$preset" -j "$jobs"
    stage_done "$preset"
done
if [ $# -eq 0 ]; then  # full runs end with the bounded fuzzing stage (preset "fuzz")
    scripts/fuzz.sh
    stage_done fuzz
fi
echo "=== all tests passed: $presets ($(( $(date +%s) - started )) s)"
