#!/bin/sh
# package.sh: builds the Debian packages (libtavril1, libtavril-host-sim1,
# libtavril-dev, tavril) with CPack from the "package" presets: a release
# build installed under /usr, without tests. The .deb files land in
# build/package/packages/.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake --workflow --preset package --fresh >/dev/null
ls build/package/packages/*.deb
