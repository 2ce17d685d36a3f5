#!/bin/sh
# run_examples.sh TAVRIL SOURCE_DIR
# The examples of the manual pages and of the docs do what they show. The
# example sources of tavril-policy(5) and docs/policy-language.md are saved
# under their names (the first as spool.toml), and the mistakes they show are
# compiled for their messages; every "$ command" of tavril(1)'s EXAMPLES and
# of the console sessions in docs/queries.md is run, and its standard output
# must be the lines shown below it. A command whose program is not on the
# machine (dot) is skipped.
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
# console, toml and text blocks of a markdown file, each line as is and each
# block ended by a line "@@end".
blocks() {
    awk 'inside && /^```/ {inside = 0; print "@@end"; next}
        inside {print; next}
        /^# EXAMPLES/ {examples = 1; next}
        /^# / {examples = 0}
        (examples && /^```$/) || /^```(console|toml|text)$/ {inside = 1}' "$1"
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
    (cd "$1" && sh -c "$2") </dev/null >"$work/actual" 2>"$work/stderr" || true
    if ! cmp -s "$work/expected" "$work/actual"; then
        fail "'$2' in $1 printed something else than its example shows:"
        diff "$work/expected" "$work/actual" || true
        cat "$work/stderr"
    fi
}

# save_examples DIR: the example sources and messages on stdin (blocks) as
# files in DIR: a source that names its file in a first comment ("# base.toml")
# under that name, the first other one as spool.toml, the rest as
# message1.txt, message2.txt, ...
save_examples() {
    mkdir "$1"
    awk -v dir="$1" '
        /^@@end$/ {if (file != "") close(file); file = ""; next}
        file == "" && /^# [a-z]+\.toml$/ {file = dir "/" $2}
        file == "" && !spool {file = dir "/spool.toml"; spool = 1}
        file == "" {file = dir "/message" (++m) ".txt"}
        {print > file}'
}

# expect_message WHERE MESSAGE DIR SRC...: compiling SRC... in DIR fails
# with MESSAGE on stderr.
expect_message() {
    where=$1 message=$2 dir=$3
    shift 3
    (cd "$dir" && tavril compile "$@" -o policy.bin 2>"$work/stderr" >/dev/null) &&
        fail "$where: $* compiles, but its example says it fails"
    cmp -s "$work/stderr" "$message" ||
        fail "$where: the message of $* reads otherwise:" "$(diff "$message" "$work/stderr")"
}

# twice DIR: the modules of DIR, print.toml starting at id 3.
twice() {
    mkdir "$1/twice"
    cp "$1/base.toml" "$1/twice/"
    sed 's/^first_type_id = 4$/first_type_id = 3/' "$1/print.toml" >"$1/twice/print.toml"
}

# tavril-policy(5): the spooler, the two modules, and the message of
# print.toml with first_type_id = 3.
pages=$work/pages
blocks "$source_dir/man/tavril-policy.5.scd" | save_examples "$pages"
for example in spool.toml base.toml print.toml message1.txt; do
    [ -f "$pages/$example" ] || fail "tavril-policy(5) has no example $example"
done
twice "$pages"
expect_message "tavril-policy(5)" "$pages/message1.txt" "$pages/twice" base.toml print.toml

# docs/policy-language.md: the spooler with its typo and its message, the
# two modules, and the same "defined twice".
language=$work/language
blocks "$source_dir/docs/policy-language.md" | save_examples "$language"
for example in spool.toml base.toml print.toml message1.txt message2.txt; do
    [ -f "$language/$example" ] || fail "docs/policy-language.md has no example $example"
done
expect_message "docs/policy-language.md" "$language/message1.txt" "$language" spool.toml
twice "$language"
expect_message "docs/policy-language.md" "$language/message2.txt" "$language/twice" \
    base.toml print.toml

# Not in a pipe: a failure must reach this shell's status.
blocks "$source_dir/man/tavril.1.scd" >"$work/sessions"
run_sessions "$pages" <"$work/sessions"
blocks "$source_dir/docs/queries.md" >"$work/sessions"
run_sessions "$source_dir" <"$work/sessions"

[ "$status" -eq 0 ] && echo "every example does what it shows"
exit "$status"
