#!/bin/sh
# main.sh: the main job. Builds the release configuration, writes the example
# policy, and exercises it with the example programs: the blob listing, the
# spool server (with a policy in force and without one) and the launcher.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${TAVRIL_JOBS:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target example_policy list_blobs spool_server launcher

bin=build/release/examples
policy=build/release/example-policy.bin
echo "=== writing the example policy"
"$bin/example_policy" "$policy"
echo "=== its blobs and types"
"$bin/list_blobs" "$policy"
echo "=== the spool server"
"$bin/spool_server" "$policy"
echo "=== the spool server with no policy in force"
"$bin/spool_server" "$policy" --no-policy
echo "=== the launcher"
"$bin/launcher" "$policy"
