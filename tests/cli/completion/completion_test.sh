#!/bin/bash
# completion_test.sh TAVRIL SOURCE_DIR
# The shell completion scripts of tools/tavril/completion/ with the built
# command: bash's script registers itself and completes a table of command
# lines (subcommands, options, files, type, class and permission names from
# the policy on the line, names that need quoting); fish's completes through
# its own `complete -C`; zsh's parses and, with the completion system's
# builtins stood in for, offers the same words.
set -u
tavril=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)
completion=$source_dir/tools/tavril/completion
work=$(mktemp -d "${TMPDIR:-/tmp}/tavril-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/my dir"
ln -s "$tavril" "$work/bin/tavril"
export PATH=$work/bin:$PATH
status=0
fail() { printf '%s\n' "$*"; status=1; }

cp "$source_dir/examples/spool.toml" "$work/spool.toml"
cp "$source_dir/examples/spool.toml" "$work/my dir/spool.toml"
cp "$source_dir/examples/modules/"*.toml "$work/"
# Names that a shell would split, expand or end early.
cat >"$work/odd.toml" <<'TOML'
policy_id = 1
types = ["a b", "a\nb", "it's", "-x", "$(touch pwned)", "*", "tab\there"]
[class."my class"]
id = 1
permissions = ["p q"]
[[class."my class".allow]]
senders = ["a b", "a\nb", "it's", "-x", "$(touch pwned)", "*", "tab\there"]
permissions = ["p q"]
objects = ["a b", "a\nb", "it's", "-x", "$(touch pwned)", "*", "tab\there"]
TOML
printf 'policy_id = 1\ntypes = ["a"\n' >"$work/broken.toml"
cd "$work" || exit 1
tavril compile spool.toml -o policy.bin || fail "the example does not compile"

# ---- the hidden commands the scripts call
words=$(tavril completion-names --types base.toml print.toml | tr '\0' ' ')
[ "$words" = "init shell alice bob lpd queue_0 queue_1 queue_2 queue_3 printer " ] ||
    fail "completion-names over two modules: '$words'"
tavril completion-names --types broken.toml >/dev/null 2>&1
[ $? -eq 2 ] || fail "completion-names of a broken source does not exit 2"
tavril completion-names --types policy.bin spool.toml >/dev/null 2>&1
[ $? -eq 2 ] || fail "completion-names of a policy file with a source does not exit 2"
tavril completion-words nosuch >/dev/null 2>&1
[ $? -eq 2 ] || fail "completion-words of an unknown subcommand does not exit 2"
tavril --help | grep -q completion && fail "tavril --help lists the hidden subcommands"

# ---- bash
. "$completion/tavril.bash"
[ "$(complete -p tavril)" = "complete -F _tavril tavril" ] ||
    fail "bash: complete -p tavril says '$(complete -p tavril 2>&1)'"

# complete WORD...: COMPREPLY for the line, sorted and joined with '|'. The
# word at the cursor is the one marked with a leading @, else the last.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    local i
    for i in "${!COMP_WORDS[@]}"; do
        if [[ ${COMP_WORDS[i]} == @* ]]; then
            COMP_CWORD=$i
            COMP_WORDS[i]=${COMP_WORDS[i]#@}
        fi
    done
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tavril 2>"$work/stderr"
    [ -s "$work/stderr" ] && fail "bash: '$*' wrote to stderr: $(cat "$work/stderr")"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd '|'
}

# expected|words of the line, tab-separated; "-" expects nothing.
while IFS=$'\t' read -r expected line; do
    eval "set -- $line"
    got=$(complete_line "$@")
    [ -n "$got" ] || got=-
    [ "$got" = "$expected" ] || fail "bash: '$line': '$got', expected '$expected'"
done <<'CASES'
check	tavril ch
decompile|derive|diff	tavril d
--help|--version	tavril -
--sender|--strict	tavril check --s
--all|--error-limit|--help|--output|--werror|-W|-h|-o	tavril compile -
queue_private|queue_public	tavril check spool.toml --sender qu
queue_private|queue_public	tavril check spool.toml --sender = qu
admin|init|printer_dev|queue_private|queue_public|shell|spoold|user	tavril check spool.toml spool submit --sender user --object ''
spool	tavril check spool.toml ''
queue_private|queue_public	tavril check policy.bin --object qu
spool	tavril who policy.bin sp
queue_private|queue_public	tavril check --object @qu spool.toml
queue_private|queue_public	tavril check --object = @qu spool.toml
spool	tavril check spool.toml @ submit --sender user
submit	tavril who spool.toml spool @s --object queue_public
print.toml	tavril compile @pr spool.toml
submit	tavril who spool.toml spool s
cancel|inspect|purge|submit	tavril check spool.toml spool ''
spool	tavril can spool.toml --class ''
spool	tavril can spool.toml --class = s
admin	tavril can --json spool.toml --sender ad
queue_private|queue_public	tavril check "'my dir/spool.toml'" --sender qu
queue_private|queue_public	tavril check "my\\ dir/spool.toml" --sender qu
-	tavril check spool.toml spool purge --sender nosuch
-	tavril check nosuch.toml --sender ''
-	tavril check broken.toml --sender ''
-	tavril check spool.toml --sender ad --object ad --euid ''
print.toml	tavril compile pr
print.toml	tavril compile base.toml -o out.bin pr
CASES

# Each reply, read back as a shell word, is exactly one name of odd.toml, and
# together they are all of its names; nothing on the line is run.
complete_line tavril check odd.toml --sender '' >/dev/null
complete_line tavril check '$(touch pwned)' --sender '' >/dev/null
COMP_WORDS=(tavril check odd.toml --sender '')
COMP_CWORD=4
_tavril
names=()
while IFS= read -r -d '' name; do names+=("$name"); done < <(tavril completion-names --types odd.toml)
[ ${#COMPREPLY[@]} -eq ${#names[@]} ] || fail "bash: ${#COMPREPLY[@]} replies for ${#names[@]} odd names"
for i in "${!names[@]}"; do
    eval "word=${COMPREPLY[i]}"
    [ "$word" = "${names[i]}" ] || fail "bash: reply '${COMPREPLY[i]}' reads as '$word', not '${names[i]}'"
done
COMP_WORDS=(tavril who odd.toml "'my class'" '')
COMP_CWORD=4
_tavril
[ "${COMPREPLY[*]}" = 'p\ q' ] || fail "bash: permissions of 'my class': '${COMPREPLY[*]}'"
COMP_WORDS=(tavril check odd.toml --sender "'it")
COMP_CWORD=4
_tavril
[ "${COMPREPLY[*]}" = "it\\'s" ] || fail "bash: a prefix after a quote: '${COMPREPLY[*]}'"
[ -e pwned ] && fail "bash: a name or word on the line was run as a command"

# ---- fish
if ! command -v fish >/dev/null; then
    fail "fish is not installed (scripts/setup.sh installs it)"
else
    fish_complete() { fish --no-config -c "source '$completion/tavril.fish'; complete -C '$1'" | sort | paste -sd '|'; }
    [ "$(fish_complete 'tavril ch')" = check ] || fail "fish: 'tavril ch': $(fish_complete 'tavril ch')"
    got=$(fish_complete 'tavril check spool.toml --sender qu')
    [ "$got" = "queue_private|queue_public" ] || fail "fish: --sender qu: '$got'"
    got=$(fish_complete 'tavril who spool.toml spool s')
    [ "$got" = submit ] || fail "fish: a permission: '$got'"
    # The cursor before the file: the candidates still come from it. fish
    # moves no cursor outside an interactive session, so commandline is
    # stood in for with the line's tokens.
    got=$(fish --no-config -c "function commandline
            switch \"\$argv\"
                case -opc; printf '%s\n' tavril check --sender
                case -ct; echo qu
                case -o; printf '%s\n' tavril check --sender qu spool.toml
            end
        end
        source '$completion/tavril.fish'; __tavril_complete" | sort | paste -sd '|')
    # (fish filters by the prefix itself: every type comes back.)
    [ "$got" = "admin|init|printer_dev|queue_private|queue_public|shell|spoold|user" ] ||
        fail "fish: --sender before the file: '$got'"
    got=$(fish_complete 'tavril can spool.toml --class=')
    [ "$got" = "--class=spool" ] || fail "fish: --class=: '$got'"
    # The names with a newline or a tab cannot be one fish candidate.
    got=$(fish_complete 'tavril check odd.toml --sender ' | tr '|' '\n' | wc -l)
    [ "$got" -eq 5 ] || fail "fish: $got candidates from odd.toml, expected 5"
fi

# ---- zsh
if ! command -v zsh >/dev/null; then
    fail "zsh is not installed (scripts/setup.sh installs it)"
else
    zsh -n "$completion/_tavril" || fail "zsh: _tavril does not parse"
    # The completion system's builtins, stood in for: compadd prints what it
    # is offered, the rest as little as the script needs.
    cat >"$work/harness.zsh" <<'ZSH'
compadd() { if [[ $1 == -a ]]; then print -rl -- "${(@P)2}"; else [[ $1 == -- ]] && shift; print -rl -- "$@"; fi }
_call_program() { shift; eval "$@" }
_files() { print -r -- "(files)" }
compset() { PREFIX=${PREFIX#*=} }
compdef() { : }
source $1
shift
words=("$@"); CURRENT=$#words
for (( i = 1; i <= $#words; i++ )); do
  [[ $words[i] == @* ]] && { CURRENT=$i; words[i]=${words[i]#@} }
done
PREFIX=$words[CURRENT]
_tavril | while IFS= read -r w; do [[ $w == ${PREFIX#*=}* || $w == "(files)" ]] && print -r -- $w; done | sort | paste -sd '|'
ZSH
    while IFS=$'\t' read -r expected line; do
        eval "set -- $line"
        got=$(zsh -f "$work/harness.zsh" "$completion/_tavril" "$@" 2>&1)
        [ "$got" = "$expected" ] || fail "zsh: '$line': '$got', expected '$expected'"
    done <<'CASES'
check	tavril ch
--sender|--strict	tavril check --s
queue_private|queue_public	tavril check spool.toml --sender qu
queue_private|queue_public	tavril check "'my dir/spool.toml'" --sender qu
cancel|inspect|purge|submit	tavril check spool.toml spool ''
spool	tavril can spool.toml --class=
(files)	tavril compile -o ''
queue_private|queue_public	tavril check --object @qu spool.toml
spool	tavril check spool.toml @ submit --sender user
CASES
fi
exit $status
