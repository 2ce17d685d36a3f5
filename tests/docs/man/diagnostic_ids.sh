#!/bin/sh
# diagnostic_ids.sh SOURCE_DIR
# Every identifier in the diagnostics table (lib/policy/diagnostics.h) is
# documented in docs/policy-language.md and in tavril-policy(5), since the
# options --werror=ID and -Wno-ID and scripts name them.
set -eu
dir=$1
ids=$(sed -n 's/^ *{"\([a-z-]*\)", Severity::.*/\1/p' "$dir/lib/policy/diagnostics.h")
[ -n "$ids" ] || { echo "no identifier found in diagnostics.h"; exit 1; }
status=0
for id in $ids; do
    grep -q "\`$id\`" "$dir/docs/policy-language.md" ||
        { echo "docs/policy-language.md does not list $id"; status=1; }
    grep -q "\*$id\*" "$dir/man/tavril-policy.5.scd" ||
        { echo "man/tavril-policy.5.scd does not list $id"; status=1; }
done
exit $status
