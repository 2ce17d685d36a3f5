#!/bin/sh
# servers_agree.sh SPOOL_SERVER SPOOL_SERVER_CPP POLICY
# The C and C++ spool servers decide every message alike, with a policy in
# force and without one, and the C++ one says why a permission fell back.
set -eu
work=$(mktemp -d "${TMPDIR:-/tmp}/tavril-servers-XXXXXX")
trap 'rm -rf "$work"' EXIT
for mode in policy no-policy; do
    flag=$([ "$mode" = policy ] || echo --no-policy)
    "$1" "$3" $flag >"$work/c.$mode"
    "$2" "$3" $flag >"$work/cpp.$mode"
    grep '^  pid ' "$work/c.$mode" >"$work/c.decisions"
    grep '^  pid ' "$work/cpp.$mode" >"$work/cpp.decisions"
    [ -s "$work/c.decisions" ] || { echo "no decisions from $1 ($mode)"; exit 1; }
    diff "$work/c.decisions" "$work/cpp.decisions" || { echo "the servers disagree ($mode)"; exit 1; }
done
reason() {
    grep -qx "  $2; using the fallback" "$work/cpp.$1" ||
        { echo "the C++ server did not say '$2' ($1)"; cat "$work/cpp.$1"; exit 1; }
}
reason policy "inspect: permission not resolved in the policy in force"
reason no-policy "submit: no policy in force"
echo "both servers decide alike"
