#!/usr/bin/env bash
# The .deb that `cpack -G DEB` makes from the release build: its files, its dependencies, what
# Debian's own checker (lintian) says of it, and the extracted program runs.
#   check_debian_package.sh BUILD_DIR SCRATCH_DIR VERSION
set -uo pipefail
build=$1 scratch=$2 version=$3
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$scratch" && mkdir -p "$scratch" || fail "cannot make $scratch"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
packages=("$scratch"/*.deb)
((${#packages[@]} == 1)) && [ -f "${packages[0]}" ] || fail "not one .deb: ${packages[*]}"
deb=${packages[0]}
[ "$(basename "$deb")" = "serwer-echo_${version}_amd64.deb" ] || fail "named $(basename "$deb")"

listing=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c"
echo "$listing"
for file in ./usr/bin/serwer-echo ./usr/share/man/man1/serwer-echo.1.gz \
    ./usr/share/doc/serwer-echo/README.md ./usr/share/doc/serwer-echo/copyright \
    ./usr/share/doc/serwer-echo/changelog.gz; do
    grep -q " $file\$" <<<"$listing" || fail "$file is not in the package"
done
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/serwer-echo$' <<<"$listing" ||
    fail "usr/bin/serwer-echo is not an executable owned by root"

[ "$(dpkg-deb -f "$deb" Package)" = serwer-echo ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends =~ ^libc6\ \(\>=\ 2\.[0-9]+\)$ ]] || fail "Depends is not libc6 alone: '$depends'"

# Debian's checker: no error. Its warnings, if any, are shown here; README.md (Installing) says
# which remain and why.
command -v lintian >/dev/null || fail "lintian is not installed (./test installs it)"
lintian --fail-on error --display-info "$deb" 2>&1 | grep -v '^running with root privileges'
((PIPESTATUS[0] == 0)) || fail "lintian finds errors in $(basename "$deb")"

dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x"
shown=$("$scratch/root/usr/bin/serwer-echo" --version </dev/null) ||
    fail "the extracted serwer-echo --version exits with $?"
[ "$shown" = "serwer-echo $version" ] || fail "--version shows '$shown'"
# The man page is English, names every exit status and the error numbers, and formats cleanly.
page=$scratch/page.1
gzip -dc "$scratch/root/usr/share/man/man1/serwer-echo.1.gz" >"$page" || fail "the man page is no gzip"
for text in '^\.TH SERWER-ECHO 1 ' "serwer-echo $version" '^\.SH EXIT STATUS' '^\.B 27$' \
    '^\.B 10048$' '^\.SH ERROR NUMBERS' 'code page 852' 'whatever its code page'; do
    grep -q -- "$text" "$page" || fail "the man page lacks '$text'"
done
if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff: $warnings"
    [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
echo "ok: $(basename "$deb")"
