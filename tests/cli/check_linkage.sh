#!/bin/sh
# check_linkage.sh PROGRAM
# The tavril command carries its own engine: it must need neither libtavril
# nor a host library, and must export none of the library's or the host's
# functions (which a library loaded into it could otherwise bind to).
set -eu
program=$1
needed=$(objdump -p "$program" | awk '/NEEDED/ {print $2}')
bad=$(printf '%s\n' "$needed" | grep -E '^libtavril' || true)
if [ -n "$bad" ]; then
    echo "$program needs:"
    printf '%s\n' "$bad"
    exit 1
fi
exported=$(nm -D --defined-only "$program" | awk '{print $3}' | grep -E '^(tavril_|host_)' || true)
if [ -n "$exported" ]; then
    echo "$program exports:"
    printf '%s\n' "$exported"
    exit 1
fi
# The engine is in it: the library's entry points are there, as local symbols.
for symbol in tavril_open host_query_sender_credentials; do
    nm "$program" | grep -q " t $symbol\$" || { echo "$program holds no local $symbol"; exit 1; }
done
echo "$program: needs no libtavril, exports no tavril_* or host_* symbol"
