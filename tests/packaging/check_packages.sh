#!/bin/sh
# check_packages.sh BUILD_DIR
# Checks the Debian packages that scripts/package.sh made in BUILD_DIR:
# lintian (failing on any error or warning except the tags listed, each with
# its reason, in cmake/debian/lintian-suppressed); the control fields that
# make them system library packages; then unpacks them into a temporary root
# and builds the README's programs against that root with pkg-config and with
# CMake, runs them on the example policy (compiled by the packaged tavril
# command when the package holds it), and checks the manual pages there.
set -eu
build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
debs=$build/packages
work=$(mktemp -d "${TMPDIR:-/tmp}/tavril-packages-XXXXXX")
trap 'rm -rf "$work"' EXIT
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^project(tavril VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")

echo "=== lintian"
lintian --fail-on error,warning --suppress-tags-from-file "$source/cmake/debian/lintian-suppressed" \
    "$debs"/*.deb

echo "=== control fields"
field() { dpkg-deb -f "$debs/$1"_*.deb "$2"; }
expect() { # PACKAGE FIELD VALUE
    actual=$(field "$1" "$2")
    [ "$actual" = "$3" ] || { echo "$1: $2 is '$actual', not '$3'"; exit 1; }
}
for package in libtavril1 libtavril-host-sim1 libtavril-dev tavril; do
    expect "$package" Version "$version-1"
done
changelog=$(dpkg-parsechangelog -l "$source/cmake/debian/changelog" -SVersion)
[ "$changelog" = "$version-1" ] ||
    { echo "cmake/debian/changelog is at $changelog, the project at $version"; exit 1; }
expect libtavril1 Multi-Arch same
expect libtavril-host-sim1 Multi-Arch same
expect libtavril-dev Multi-Arch same
expect tavril Multi-Arch foreign
expect libtavril-host-sim1 Provides libtavril-host1
field libtavril1 Depends | grep -q 'libtavril-host-sim1 | libtavril-host1' ||
    { echo "libtavril1 does not depend on a host library"; exit 1; }
field libtavril-dev Depends | grep -q "libtavril1 (= $version-1)" ||
    { echo "libtavril-dev does not depend on its own libtavril1"; exit 1; }
# A program or library that needs one of ours depends on the package with it.
for deb in "$debs"/*.deb; do
    package=$(dpkg-deb -f "$deb" Package)
    dpkg-deb -x "$deb" "$work/one-$package"
    needed=$(find "$work/one-$package" -type f \( -path '*/bin/*' -o -name '*.so.*' \) -exec objdump -p {} \; 2>/dev/null |
        awk '/NEEDED/ {print $2}' | sort -u)
    for pair in libtavril.so.1:libtavril1 libtavril_host.so.1:libtavril-host-sim1; do
        if echo "$needed" | grep -qx "${pair%%:*}"; then
            field "$package" Depends | grep -q "${pair#*:}" ||
                { echo "$package needs ${pair%%:*} but does not depend on ${pair#*:}"; exit 1; }
        fi
    done
done
shlibs() { dpkg-deb --ctrl-tarfile "$debs/$1"_*.deb | tar -xOf - ./shlibs; }
[ "$(shlibs libtavril1)" = "libtavril 1 libtavril1 (>= $version-1)" ] ||
    { echo "libtavril1 shlibs: $(shlibs libtavril1)"; exit 1; }
[ "$(shlibs libtavril-host-sim1)" = "libtavril_host 1 libtavril-host-sim1 (>= $version-1)" ] ||
    { echo "libtavril-host-sim1 shlibs: $(shlibs libtavril-host-sim1)"; exit 1; }

echo "=== unpacked into a temporary root"
root=$work/root
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
libdir=$root/usr/lib/$arch
soname=$(objdump -p "$libdir/libtavril.so.1" | awk '/SONAME/ {print $2}')
[ "$soname" = libtavril.so.1 ] || { echo "soname is '$soname'"; exit 1; }

# The example policy, compiled from its source by the packaged command.
policy=$work/example-policy.bin
tavril=""
if [ -e "$root/usr/bin/tavril" ]; then
    tavril=$root/usr/bin/tavril
    echo "=== the tavril command"
    LD_LIBRARY_PATH=$libdir "$tavril" --version
fi
[ -n "$tavril" ] || { echo "the tavril package holds no tavril command"; exit 1; }
LD_LIBRARY_PATH=$libdir "$tavril" compile "$source/examples/spool.toml" -o "$policy"
for snippet in server.c server.cpp CMakeLists.txt; do
    cmake -DREADME="$source/README.md" -DNAME=$snippet -DOUT="$work/$snippet" \
        -P "$source/cmake/readme_snippet.cmake"
done

run() { # PROGRAM: runs it on the example policy with the root's libraries only
    ldd_out=$(LD_LIBRARY_PATH=$libdir ldd "$1")
    echo "$ldd_out" | grep -q "libtavril.so.1 => $libdir/" ||
        { echo "$1 does not load the unpacked libtavril:"; echo "$ldd_out"; exit 1; }
    out=$(LD_LIBRARY_PATH=$libdir "$1" "$policy")
    [ "$out" = granted ] || { echo "$1 said '$out'"; exit 1; }
    echo "$1: $out"
}

# pkg-config, as the README's commands, against the root's tavril.pc.
export PKG_CONFIG_PATH=$libdir/pkgconfig
(cd "$work" &&
    cc -o server server.c $(pkg-config --cflags --libs tavril) &&
    c++ -std=c++17 -o server_cpp server.cpp $(pkg-config --cflags --libs tavril))
run "$work/server"
run "$work/server_cpp"

# CMake, the README's project, against the root's CMake package.
cmake -S "$work" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake" >/dev/null
run "$work/cmake/server"
run "$work/cmake/server_cpp"

echo "=== shell completion and the source schema"
for file in bash-completion/completions/tavril zsh/vendor-completions/_tavril \
    fish/vendor_completions.d/tavril.fish tavril/tavril-policy.schema.json; do
    [ -f "$root/usr/share/$file" ] || { echo "the tavril package holds no /usr/share/$file"; exit 1; }
done
# The packaged bash script completes a subcommand with the packaged command.
words=$(LD_LIBRARY_PATH=$libdir bash -c '. "$1"; PATH=$2:$PATH
    COMP_WORDS=(tavril ch); COMP_CWORD=1; _tavril; echo "${COMPREPLY[*]}"' \
    bash "$root/usr/share/bash-completion/completions/tavril" "$root/usr/bin")
[ "$words" = check ] || { echo "bash completion of 'tavril ch' gave '$words'"; exit 1; }

echo "=== manual pages"
LD_LIBRARY_PATH=$libdir sh "$source/tests/docs/man/check_man.sh" "$root/usr/share/man" \
    "$libdir/libtavril.so.1" "$libdir/libtavril_host.so.1" $tavril
echo "=== the packages are sound"
