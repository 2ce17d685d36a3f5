#!/bin/sh
# main.sh: the main job. Builds the release configuration and the tavril
# command, compiles the example policy from its source (examples/spool.toml),
# shows and verifies it, compiles the two-module example, asks it questions
# (check, who, reach, graph, diff), shows an assertion refusing a change, runs
# the example's policy tests (tavril test), and exercises the policy with the example
# programs: the blob listing, the spool server (with
# a policy in force and without one) and the launcher.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${TAVRIL_JOBS:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target tavril_cli list_blobs spool_server launcher

# Runs a command that must end with the given exit code (1: refused, different).
expect() {
    want=$1
    shift
    status=0
    "$@" || status=$?
    if [ "$status" -ne "$want" ]; then
        echo "main: '$*' ended with $status, not $want" >&2
        exit 1
    fi
}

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
echo "=== tavril check: a question the policy grants, and one it refuses, with the why"
"$tavril" check "$policy" spool submit --sender user --object queue_public
expect 1 "$tavril" check "$policy" spool purge --sender user --object queue_public
echo "=== tavril who: the senders that may submit to the public queue"
"$tavril" who "$policy" spool submit --object queue_public
echo "=== tavril reach: every type the login shell can end up in"
"$tavril" reach "$policy" --from shell
echo "=== tavril graph: the derived-name graph"
"$tavril" graph "$policy" >build/release/example-derived.dot
echo "wrote build/release/example-derived.dot (render: dot -Tsvg build/release/example-derived.dot -o derived.svg)"
echo "=== tavril diff: the example against a changed copy (users may submit to every queue; no spooler from the shell)"
changed=build/release/spool-changed.toml
sed -e '/^senders = \["user"\]$/,/^objects/s/^objects = \["queue_public"\]$/objects = ["queues"]/' \
    -e '/^spooler = "spoold"$/d' examples/spool.toml >"$changed"
expect 1 "$tavril" diff "$policy" "$changed"
echo "=== an assertion at work: a copy that lets users purge does not compile"
broken=build/release/spool-broken.toml
sed -e 's/^permissions = \["submit", "cancel"\]$/permissions = ["submit", "cancel", "purge"]/' \
    examples/spool.toml >"$broken"
expect 1 "$tavril" compile "$broken" -o build/release/spool-broken.bin
echo "=== tavril test: the example's expectations (examples/tests/spool.toml), with coverage"
"$tavril" test examples/spool.toml --tests examples/tests/spool.toml --coverage \
    --junit build/release/example-tests.xml
echo "=== its blobs and types, as a C program sees them"
"$bin/list_blobs" "$policy"
echo "=== the spool server"
"$bin/spool_server" "$policy"
echo "=== the spool server with no policy in force"
"$bin/spool_server" "$policy" --no-policy
echo "=== the launcher"
"$bin/launcher" "$policy"
