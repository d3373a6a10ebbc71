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
# The example script's client; the script runs as a command.
[ "$(dpkg-deb -f "$deb" Suggests)" = ncat ] || fail "Suggests: $(dpkg-deb -f "$deb" Suggests)"
grep -q '^-rwxr-xr-x root/root .* ./usr/share/doc/serwer-echo/examples/echo-peer.sh$' <<<"$listing" ||
    fail "the example script is not installed with mode 755"

# Debian's checker: no error, and none of its hardening tags. Its other notes, if any, are shown
# here; README.md (Installing) says which remain and why.
command -v lintian >/dev/null || fail "lintian is not installed (./test installs it)"
tags=$(lintian --fail-on error --display-info --pedantic "$deb" 2>&1) ||
    { echo "$tags" >&2; fail "lintian finds errors in $(basename "$deb")"; }
grep -v '^running with root privileges' <<<"$tags"
! grep -q 'hardening-' <<<"$tags" || fail "lintian names a hardening tag"

dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x"

# The program as Debian hardens its servers (cmake/hardening.cmake), read from the binary shipped:
# PIE, read-only relocations bound at start, the stack protector, FORTIFY's checked functions.
program=$scratch/root/usr/bin/serwer-echo
export LC_ALL=C
header=$(readelf --file-header --program-headers --dynamic --wide "$program") || fail "readelf"
grep -q 'Type: *DYN (Position-Independent Executable' <<<"$header" || fail "serwer-echo is no PIE"
grep -q '^ *GNU_RELRO ' <<<"$header" || fail "serwer-echo has no RELRO segment"
grep -q '(FLAGS) *.*BIND_NOW' <<<"$header" || fail "serwer-echo is not bound at start (no BIND_NOW)"
grep -q '(FLAGS_1) *Flags:.* NOW' <<<"$header" || fail "serwer-echo has no NOW in FLAGS_1"
symbols=$(nm --dynamic --undefined-only "$program") || fail "nm"
grep -q ' __stack_chk_fail@' <<<"$symbols" || fail "serwer-echo has no stack protector"
checked=$(grep -o ' __[a-z]*_chk@' <<<"$symbols" | grep -v __stack_chk_fail | tr -d ' @' | paste -sd ' ')
[ -n "$checked" ] || fail "serwer-echo calls none of FORTIFY's checked functions"
# The flags that leave no mark a Debian 12 binary shows (stack clash probes look like any other
# code; its start files lack the CET note), read from the compile commands of the program's sources.
source=$(cd "$(dirname "$0")/../.." && pwd)
commands=$build/compile_commands.json
[ -f "$commands" ] || fail "no $commands"
compiled=$(awk -v source="$source/" '
    /^ *"command": / { command = $0 }
    /^ *"file": / {
        file = $0; sub(/^ *"file": "/, "", file); sub(/",?$/, "", file)
        if (index(file, source) != 1) next
        part = substr(file, length(source) + 1)
        if (part !~ /^(server|net|console|platform)\//) next
        print part "\t" command
    }' "$commands")
[ "$(grep -c . <<<"$compiled")" -ge 10 ] || fail "the program's sources are not in $commands"
while IFS=$'\t' read -r file command; do
    for flag in -fstack-clash-protection -fcf-protection -fstack-protector-strong \
        -D_FORTIFY_SOURCE=2 -Werror=format-security; do
        [[ " $command " == *" $flag "* ]] || fail "$file is compiled without $flag"
    done
    [[ " $command " == *" -fPIE "* ]] || fail "$file is compiled without -fPIE"
done <<<"$compiled"
echo "hardened: PIE, RELRO, BIND_NOW, __stack_chk_fail, $checked; stack clash, CET, FORTIFY and" \
    "the stack protector in the compile commands of $(grep -c . <<<"$compiled") sources"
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
