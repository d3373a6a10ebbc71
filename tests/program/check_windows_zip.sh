#!/usr/bin/env bash
# The zip that `cpack -G ZIP` makes from the Windows build: serwer-echo.exe and README.txt in code
# page 852 with CR LF line ends; under Wine, when its prefix is ready, the .exe's options.
#   check_windows_zip.sh WINDOWS_BUILD_DIR SCRATCH_DIR VERSION [WINE WINE_DIR]
set -uo pipefail
build=$1 scratch=$2 version=$3 wine=${4:-} wine_dir=${5:-}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ -f "$build/CPackConfig.cmake" ] ||
    fail "no Windows build in $build: cmake --preset windows && cmake --build --preset windows"
rm -rf "$scratch" && mkdir -p "$scratch" || fail "cannot make $scratch"
cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack -G ZIP"; }
zip=$scratch/serwer-echo-$version-win64.zip
[ -f "$zip" ] || fail "no $(basename "$zip"): $(ls "$scratch")"

top=serwer-echo-$version-win64
listing=$(cd "$scratch" && cmake -E tar tf "$zip") || fail "cannot list the zip"
echo "$listing"
[ "$(sort <<<"$listing")" = "$(printf '%s\n' "$top/README.txt" "$top/serwer-echo.exe")" ] ||
    fail "the zip holds other files than $top/serwer-echo.exe and $top/README.txt"
(cd "$scratch" && cmake -E tar xf "$zip") || fail "cannot extract the zip"
exe=$scratch/$top/serwer-echo.exe
readme=$scratch/$top/README.txt
[ "$(head -c 2 "$exe")" = MZ ] || fail "serwer-echo.exe is no Windows program"

# Code page 852: ł is 0x88 and ą 0xA5; no UTF-8 (the file is no valid UTF-8, and has no UTF-8 ł).
export LC_ALL=C
grep -q $'\x88' "$readme" || fail "README.txt has no 0x88 (code page 852 for ł)"
grep -q $'\xa5' "$readme" || fail "README.txt has no 0xA5 (code page 852 for ą)"
! grep -q $'\xc5\x82' "$readme" || fail "README.txt holds UTF-8 (ł as C5 82)"
! iconv -f UTF-8 -t UTF-16 "$readme" >/dev/null 2>&1 || fail "README.txt reads as UTF-8"
text=$(iconv -f CP852 -t UTF-8 "$readme") || fail "README.txt is not code page 852"
[ "$(grep -c $'\r$' "$readme")" = "$(wc -l <"$readme")" ] || fail "README.txt has lines without CR LF"
for part in 'chcp 852' 'firewall' 'zapor' 'serwer-echo.exe --help' "serwer-echo $version"; do
    grep -q -- "$part" <<<"$text" || fail "README.txt does not mention '$part'"
done
grep -q $'dwukrotne klikni\xc4\x99cie' <<<"$text" || fail "README.txt's Polish letters are lost"

if [ -n "$wine" ] && [ -f "$wine_dir/prefix/system.reg" ]; then
    run_wine() {
        env WINEPREFIX="$wine_dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
            LOCPATH="$wine_dir/locale" LANG=pl_PL.UTF-8 LC_ALL=pl_PL.UTF-8 DISPLAY= \
            WAYLAND_DISPLAY= timeout -k 5 60 "$wine" "$exe" "$@" </dev/null \
            >"$scratch/wine.out" 2>/dev/null
    }
    run_wine --version || fail "wine serwer-echo.exe --version exits with $?"
    [ "$(tr -d '\r' <"$scratch/wine.out")" = "serwer-echo $version" ] ||
        fail "wine serwer-echo.exe --version shows '$(cat "$scratch/wine.out")'"
    run_wine --help || fail "wine serwer-echo.exe --help exits with $?"
    grep -q $'^Wywo\x88anie: serwer-echo' "$scratch/wine.out" ||
        fail "--help on Windows is not in code page 852: $(head -3 "$scratch/wine.out")"
    grep -q 'README.txt' "$scratch/wine.out" || fail "--help on Windows does not name README.txt"
    run_wine --bogus
    status=$?
    [ "$status" = 2 ] || fail "wine serwer-echo.exe --bogus exits with $status, not 2"
    echo "ok under Wine: --version, --help in code page 852, --bogus exits with 2"
else
    echo "(Wine prefix not ready: the .exe's options were not run)"
fi
echo "ok: $(basename "$zip")"
