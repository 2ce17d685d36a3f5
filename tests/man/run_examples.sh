#!/bin/sh
# run_examples.sh TAVRIL SOURCE_DIR
# The examples of the manual pages and of docs/queries.md do what they show.
# tavril-policy(5)'s example sources are saved under their names (the first
# as spool.toml), and its "defined twice" example is compiled for its
# message; every "$ command" of tavril(1)'s EXAMPLES and of the console
# sessions in docs/queries.md is run, and its standard output must be the
# lines shown below it. A command whose program is not on the machine (dot)
# is skipped.
set -eu
tavril=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavril-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$tavril" "$work/bin/tavril"
PATH=$work/bin:$PATH
export PATH NO_COLOR=1
status=0
fail() { echo "$*"; status=1; }

# blocks FILE: the code blocks after "# EXAMPLES" of a scdoc page, or the
# console blocks of a markdown file, each line as is and each block ended by
# a line "@@end".
blocks() {
    awk 'inside && /^```/ {inside = 0; print "@@end"; next}
        inside {print; next}
        /^# EXAMPLES/ {examples = 1; next}
        /^# / {examples = 0}
        (examples && /^```$/) || /^```console$/ {inside = 1}' "$1"
}

# run_sessions DIR: runs the sessions on stdin in DIR, each command's
# stdout compared with the lines that follow it.
run_sessions() {
    dir=$1
    command=""
    : >"$work/expected"
    while IFS= read -r line; do
        case $line in
        '$ '* | @@end)
            [ -n "$command" ] && check_command "$dir" "$command"
            command=""
            : >"$work/expected"
            case $line in '$ '*) command=${line#\$ } ;; esac
            ;;
        *) printf '%s\n' "$line" >>"$work/expected" ;;
        esac
    done
}

check_command() {
    program=${2%% *}
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "skipped (no $program): $2"
        return
    fi
    (cd "$1" && sh -c "$2") >"$work/actual" 2>"$work/stderr" || true
    if ! cmp -s "$work/expected" "$work/actual"; then
        fail "'$2' in $1 printed something else than its example shows:"
        diff "$work/expected" "$work/actual" || true
        cat "$work/stderr"
    fi
}

# The sources of tavril-policy(5): the first example is the spooler, the
# others name their file in a first comment; the last is the message that
# print.toml with first_type_id = 3 gives.
pages=$work/pages
mkdir "$pages" "$pages/twice"
blocks "$source_dir/man/tavril-policy.5.scd" | awk -v dir="$pages" '
    /^@@end$/ {n++; if (file != "") close(file); file = ""; next}
    file == "" && n == 0 {file = dir "/spool.toml"}
    file == "" && /^# [a-z]+\.toml$/ {file = dir "/" $2}
    file == "" {file = dir "/message.txt"}
    {print > file}'
for example in spool.toml base.toml print.toml message.txt; do
    [ -f "$pages/$example" ] || fail "tavril-policy(5) has no example $example"
done
cp "$pages/base.toml" "$pages/twice/"
sed 's/^first_type_id = 4$/first_type_id = 3/' "$pages/print.toml" >"$pages/twice/print.toml"
(cd "$pages/twice" && tavril compile base.toml print.toml -o policy.bin 2>"$work/twice" || true)
cmp -s "$work/twice" "$pages/message.txt" ||
    fail "tavril-policy(5): the 'defined twice' example reads otherwise:" \
        "$(diff "$pages/message.txt" "$work/twice")"

blocks "$source_dir/man/tavril.1.scd" | run_sessions "$pages"
blocks "$source_dir/docs/queries.md" | run_sessions "$source_dir"

[ "$status" -eq 0 ] && echo "every example does what it shows"
exit "$status"
