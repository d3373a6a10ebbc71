#!/usr/bin/env bash
# The README's way to install from source, on a machine with only what ./run needs (cmake, g++,
# ninja): the build with its tests off looks for neither GoogleTest nor libvterm. Both are hidden
# from the configure here, so that a build that came to need them again fails this check.
#   check_install.sh SOURCE_DIR SCRATCH_DIR VERSION
set -uo pipefail
source=$1 scratch=$2 version=$3
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$scratch" && mkdir -p "$scratch" || fail "cannot make $scratch"
build=$scratch/build
# As `cmake --preset release -DSERWER_ECHO_TESTS=OFF`, in a folder of this check's own.
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSERWER_ECHO_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log" >&2; fail "configure with the tests off"; }
cmake --build "$build" -j"$(nproc)" >"$scratch/build.log" 2>&1 ||
    { tail -40 "$scratch/build.log" >&2; fail "build with the tests off"; }
DESTDIR=$scratch/root cmake --install "$build" --prefix /usr/local >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "cmake --install"; }

root=$scratch/root/usr/local
for file in bin/serwer-echo share/man/man1/serwer-echo.1.gz share/doc/serwer-echo/README.md \
    share/doc/serwer-echo/copyright share/doc/serwer-echo/changelog.gz; do
    [ -f "$root/$file" ] || fail "$file is not installed"
done
[ -x "$root/bin/serwer-echo" ] || fail "bin/serwer-echo is not executable"
shown=$("$root/bin/serwer-echo" --version </dev/null) ||
    fail "the installed serwer-echo --version exits with $?"
[ "$shown" = "serwer-echo $version" ] || fail "--version shows '$shown'"
# Nothing of the suite was built.
[ ! -e "$build/tests" ] || fail "the build with the tests off has a tests folder"
echo "ok: installed under $root"
