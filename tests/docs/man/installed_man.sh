#!/bin/sh
# installed_man.sh BUILD_DIR
# Installs the components that carry manual pages (dev, tools) into a fresh
# prefix, and checks the pages there against the built library and, when the
# tools component holds it, the tavril command.
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tavril-man-XXXXXX")
trap 'rm -rf "$work"' EXIT
for component in runtime host dev tools; do
    cmake --install "$build" --component "$component" --prefix "$work" >/dev/null
done
library=$(find "$work" -name 'libtavril.so.1' -print -quit)
tavril=""
if [ -x "$work/bin/tavril" ]; then tavril=$work/bin/tavril; fi
LD_LIBRARY_PATH=$(dirname "$library") sh "$(dirname "$0")/check_man.sh" \
    "$work/share/man" "$library" "$(dirname "$library")/libtavril_host.so.1" $tavril
