#!/bin/sh
# check_symbols.sh LIBRARY PREFIX
# Fails when LIBRARY exports a symbol that does not begin with PREFIX, when it
# exports none, or (for libtavril) when it imports a function that reads the
# environment or writes text.
set -eu
lib=$1
prefix=$2
exported=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ -n "$exported" ] || { echo "$lib exports nothing"; exit 1; }
bad=$(printf '%s\n' "$exported" | grep -v "^$prefix" || true)
if [ -n "$bad" ]; then
    echo "$lib exports symbols without the prefix $prefix:"
    printf '%s\n' "$bad"
    exit 1
fi
if [ "$prefix" = tavril_ ]; then
    forbidden='^(getenv|secure_getenv|printf|fprintf|vfprintf|puts|fputs|fwrite|syslog|vsyslog|perror|fopen|write)(@|$)'
    used=$(nm -D --undefined-only "$lib" | awk '{print $2}' | grep -E "$forbidden" || true)
    if [ -n "$used" ]; then
        echo "$lib calls functions it must not:"
        printf '%s\n' "$used"
        exit 1
    fi
fi
echo "$lib: $(printf '%s\n' "$exported" | wc -l) symbols, all $prefix*"
