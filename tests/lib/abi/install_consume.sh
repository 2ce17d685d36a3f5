#!/bin/sh
# install_consume.sh BUILD_DIR CONSUMER_DIR CC
# Installs the build into a fresh prefix, then builds the consumer against
# the installed tree with pkg-config and with find_package(tavril), and runs
# both builds.
set -eu
build=$1
consumer=$2
cc=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tavril-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name libtavril.so -print -quit)")
for link in libtavril.so libtavril.so.1 libtavril_host.so libtavril_host.so.1; do
    [ -e "$libdir/$link" ] || { echo "missing $libdir/$link"; exit 1; }
done
[ "$(readlink "$libdir/libtavril.so")" = libtavril.so.1 ] || { echo "libtavril.so does not point at the soname"; exit 1; }
soname=$(objdump -p "$libdir/libtavril.so" | awk '/SONAME/ {print $2}')
[ "$soname" = libtavril.so.1 ] || { echo "soname is '$soname'"; exit 1; }
[ -f "$prefix/include/tavril/tavril.h" ] && [ -f "$prefix/include/tavril/tavril_file.h" ] ||
    { echo "headers not installed"; exit 1; }

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror -o "$work/consumer-pc" "$consumer/consumer.c" \
    $(pkg-config --cflags --libs tavril) -Wl,-rpath,"$libdir"
"$work/consumer-pc"

# CMake package
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"
echo "installed tree works with pkg-config and find_package"
