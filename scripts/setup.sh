#!/bin/sh
# setup.sh: installs the Debian packages the project needs that are missing,
# and nothing when all are present. Both README commands run it first.
set -eu

packages="cmake g++ clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
pkg-config binutils scdoc man-db lintian dpkg-dev file gzip
libtomlplusplus-dev libcli11-dev nlohmann-json3-dev"
# tavril suggest's diffs applied in its tests and the main job.
packages="$packages patch"
# The benchmark suite (scripts/bench.sh): its peer, its plot and its report.
packages="$packages libsepol-dev checkpolicy gnuplot-nox python3"
# Editor support: the schema test (tomllib is in python3 itself) and the
# completion tests of the zsh and fish scripts.
packages="$packages python3-jsonschema zsh fish"
# The language server's end-to-end test drives a real editor.
packages="$packages neovim"

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done
# clang 14 must answer as clang/clang++ for the CMake presets.
command -v clang >/dev/null 2>&1 || missing="$missing clang"

if [ -z "$missing" ]; then
    exit 0
fi

echo "setup: installing$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
