#!/bin/sh
# check_man.sh MANDIR LIBRARY HOST_LIBRARY [TAVRIL]
# Every function that LIBRARY exports, and every simulated-host control
# (host_sim_*) that HOST_LIBRARY exports, has a section 3 page in MANDIR (its
# family's page, or a link to it); every subcommand that `TAVRIL --help` lists
# has its own subsection in tavril(1); and every page renders with man -l
# without a warning and has a NAME line that whatis can read.
set -eu
mandir=$1
library=$2
host_library=$3
tavril=${4:-}
status=0
fail() { echo "$*"; status=1; }

page_of() { # NAME SECTION: the installed page, compressed or not
    for candidate in "$mandir/man$2/$1.$2.gz" "$mandir/man$2/$1.$2"; do
        [ -e "$candidate" ] && { echo "$candidate"; return; }
    done
}

exported() { nm -D --defined-only "$1" | awk '$2 == "T" {print $3}'; }
functions=$(exported "$library")
controls=$(exported "$host_library" | grep '^host_sim_' || true)
[ -n "$functions" ] || fail "$library exports no function"
[ -n "$controls" ] || fail "$host_library exports no host_sim_ control"
for function in $functions $controls; do
    [ -n "$(page_of "$function" 3)" ] || fail "no manual page for $function"
done

if [ -n "$tavril" ]; then
    tavril_page=$(page_of tavril 1)
    [ -n "$tavril_page" ] || fail "no manual page for the tavril command"
    # A subcommand's line is indented by two spaces; its description may
    # go on below, indented further.
    subcommands=$("$tavril" --help | awk 'tolower($0) ~ /^subcommands:/ {on = 1; next}
        on && /^[^ ]/ {on = 0} on && /^  [^ ]/ {print $1}')
    [ -n "$subcommands" ] || fail "tavril --help lists no subcommand"
    for subcommand in $subcommands; do
        zcat -f "$tavril_page" | grep -Eq "^\.SS \"?$subcommand( |\"|$)" ||
            fail "tavril(1) has no subsection for the subcommand $subcommand"
    done
fi

pages=$(find "$mandir" -name '*.[0-9]' -o -name '*.[0-9].gz')
[ -n "$pages" ] || fail "no manual pages in $mandir"
for page in $pages; do
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null || echo "man failed")
    [ -z "$warnings" ] || fail "$page: $warnings"
    lexgrog "$page" >/dev/null 2>&1 || fail "$page: whatis cannot read its NAME section"
done
[ "$status" -eq 0 ] && echo "$(echo "$pages" | wc -l) manual pages, every function and subcommand documented"
exit "$status"
