#!/bin/sh
# check_packages.sh BUILD_DIR
# Checks the Debian packages that scripts/package.sh made in BUILD_DIR:
# lintian (failing on any error or warning except the tags listed, each with
# its reason, in cmake/debian/lintian-suppressed); the control fields that
# make them system library packages; the tavril package unpacked alone (no
# library, no host) answering questions on the example policy; then unpacks
# them all into a temporary root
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
# The command carries its own engine, so it installs on the real host, where
# the host's own package holds libtavril_host.so.1.
if field tavril Depends | grep -qE 'libtavril1|libtavril-host'; then
    echo "tavril depends on a library package: $(field tavril Depends)"
    exit 1
fi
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

echo "=== the tavril package alone"
# Only the command's package, no library and no host: it must run all the
# same, and answer the queries through its own engine.
alone=$work/alone
dpkg-deb -x "$debs"/tavril_*.deb "$alone"
command=$alone/usr/bin/tavril
if ldd "$command" | grep -q 'libtavril'; then
    echo "the packaged tavril loads a libtavril library:"; ldd "$command"; exit 1
fi
if nm -D --defined-only "$command" | awk '{print $3}' | grep -qE '^(tavril_|host_)'; then
    echo "the packaged tavril exports library or host functions"; exit 1
fi
alone_policy=$work/alone-policy.bin
"$command" compile "$source/examples/spool.toml" -o "$alone_policy"
answer() { # EXPECTED_STATUS EXPECTED_FIRST_LINE ARGS...: one question to the packaged command
    want_status=$1 want_line=$2
    shift 2
    status=0
    out=$("$command" "$@") || status=$?
    line=$(printf '%s\n' "$out" | head -n 1)
    [ "$status" = "$want_status" ] && [ "$line" = "$want_line" ] ||
        { echo "tavril $*: exit $status, '$line' (wanted exit $want_status, '$want_line')"; exit 1; }
    echo "tavril $1: $line"
}
answer 0 "granted: user (3) spool submit on queue_public (5)" \
    check "$alone_policy" spool submit --sender user --object queue_public
answer 1 "refused: user (3) spool submit on queue_private (6)" \
    check "$alone_policy" spool submit --sender user --object queue_private
answer 0 "granted: user (3) spool submit on queue_private (6)" \
    check "$alone_policy" spool submit --sender user --object queue_private --policy-id 0 --euid 0
answer 0 "shell (1) -spooler-> spoold (2)" derive "$alone_policy" spooler --as shell
answer 1 "" derive "$alone_policy" nothing --as shell
answer 0 "5" type "$alone_policy" queue_public
answer 0 "queue_public" type "$alone_policy" 5
answer 2 "" type "$alone_policy" no_such_type  # an unknown name is an error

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
