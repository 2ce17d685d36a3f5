#!/bin/sh
# main.sh: the main job. Builds the release configuration and the tavril
# command, compiles the example policy from its source (examples/spool.toml),
# shows and verifies it, compiles the two-module example, and exercises the
# policy with the example programs: the blob listing, the spool server (with
# a policy in force and without one) and the launcher.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${TAVRIL_JOBS:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target tavril_cli list_blobs spool_server launcher

tavril=build/release/tools/tavril/tavril
bin=build/release/examples
policy=build/release/example-policy.bin
echo "=== compiling the example policy (examples/spool.toml)"
"$tavril" compile examples/spool.toml -o "$policy"
echo "=== tavril show"
"$tavril" show "$policy"
echo "=== tavril verify"
"$tavril" verify "$policy"
echo "=== a policy in two modules (examples/modules/), compiled and verified"
"$tavril" compile examples/modules/base.toml examples/modules/print.toml \
    -o build/release/example-modules.bin
"$tavril" verify build/release/example-modules.bin
# (queries on the example policy follow here)
echo "=== its blobs and types, as a C program sees them"
"$bin/list_blobs" "$policy"
echo "=== the spool server"
"$bin/spool_server" "$policy"
echo "=== the spool server with no policy in force"
"$bin/spool_server" "$policy" --no-policy
echo "=== the launcher"
"$bin/launcher" "$policy"
