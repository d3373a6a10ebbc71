#!/usr/bin/env bash
# The zip that `cpack -G ZIP` makes from the Windows build: serwer-echo.exe, LICENSE.txt in CR LF,
# README.txt in UTF-8 with a byte-order mark and CR LF line ends, as Notepad opens it, and the
# example examples\serwer-echo.bat, plain ASCII in CR LF (the Wine suite runs it); under
# Wine, when its prefix is ready, the .exe's command line. The .exe's own bytes, read by
# pe_resources (a reader of the PE format built beside the tests): a console program importing
# KERNEL32, msvcrt and WS2_32 only, its version resource with the project's version, name, company
# and LICENSE's copyright, and its application manifest (asInvoker, Windows 7 to 11).
#   check_windows_zip.sh WINDOWS_BUILD_DIR SCRATCH_DIR VERSION PE_RESOURCES [WINE WINE_DIR]
set -uo pipefail
build=$1 scratch=$2 version=$3 pe_resources=$4 wine=${5:-} wine_dir=${6:-}
source=$(cd "$(dirname "$0")/../.." && pwd)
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
# The files, without the folders' own entries.
[ "$(grep -v '/$' <<<"$listing" | sort)" = "$(printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" \
    "$top/examples/serwer-echo.bat" "$top/serwer-echo.exe")" ] ||
    fail "the zip holds other files than $top/serwer-echo.exe, $top/README.txt, $top/LICENSE.txt" \
        "and $top/examples/serwer-echo.bat"
(cd "$scratch" && cmake -E tar xf "$zip") || fail "cannot extract the zip"
exe=$scratch/$top/serwer-echo.exe
readme=$scratch/$top/README.txt
licence=$scratch/$top/LICENSE.txt
bat=$scratch/$top/examples/serwer-echo.bat
[ "$(head -c 2 "$exe")" = MZ ] || fail "serwer-echo.exe is no Windows program"

# What Explorer's Properties (Details) and Task Manager show, and what Windows reads at start.
described=$("$pe_resources" "$exe") || fail "pe_resources cannot read serwer-echo.exe"
echo "$described"
grep -qx 'subsystem 3' <<<"$described" || fail "serwer-echo.exe is no console program (subsystem 3)"
imports=$(sed -n 's/^import //p' <<<"$described" | tr '[:lower:]' '[:upper:]' | sort | paste -sd ' ')
[ "$imports" = "KERNEL32.DLL MSVCRT.DLL WS2_32.DLL" ] ||
    fail "serwer-echo.exe imports $imports, not KERNEL32, msvcrt and WS2_32 alone"
IFS=. read -r major minor patch tweak <<<"$version"
numbers=${major:-0}.${minor:-0}.${patch:-0}.${tweak:-0}
copyright=$(grep -m1 '^Copyright ' "$source/LICENSE")
[ -n "$copyright" ] || fail "LICENSE has no Copyright line"
for line in "fixed FileVersion $numbers" "fixed ProductVersion $numbers" \
    "string 040904B0 FileVersion=$numbers" "string 040904B0 ProductVersion=$version" \
    "string 040904B0 ProductName=serwer-echo" "string 040904B0 CompanyName=Quellmar" \
    "string 040904B0 OriginalFilename=serwer-echo.exe" \
    "string 040904B0 LegalCopyright=$copyright"; do
    grep -qxF -- "$line" <<<"$described" || fail "serwer-echo.exe's version resource lacks '$line'"
done
grep -q '^string 040904B0 FileDescription=..*' <<<"$described" ||
    fail "serwer-echo.exe's version resource has no FileDescription"
manifest=$("$pe_resources" "$exe" --manifest) || fail "serwer-echo.exe has no manifest resource"
for part in '<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">' \
    '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' \
    '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}' \
    '{1f676c76-80e1-4239-95bb-83d0f6d0da78}' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' '</assembly>'; do
    grep -qF -- "$part" <<<"$manifest" || fail "serwer-echo.exe's manifest lacks $part"
done
echo "resources: version $version ($numbers), manifest asInvoker for Windows 7, 8, 8.1, 10 and 11"

# UTF-8 with a byte-order mark, so that Notepad never reads it in the ANSI code page (1250 on
# Polish Windows): ł as C5 82, no code page 852 byte.
export LC_ALL=C
[ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
    fail "README.txt does not start with UTF-8's byte-order mark"
iconv -f UTF-8 -t UTF-16 "$readme" >/dev/null 2>&1 || fail "README.txt is no valid UTF-8"
grep -q $'\xc5\x82' "$readme" || fail "README.txt has no UTF-8 ł (C5 82)"
[ "$(tail -c +4 "$readme" | head -c 3 | od -An -tx1 | tr -d ' ')" != efbbbf ] ||
    fail "README.txt has two byte-order marks"
text=$(tail -c +4 "$readme")
[ "$(grep -c $'\r$' "$readme")" = "$(wc -l <"$readme")" ] || fail "README.txt has lines without CR LF"
for part in 'firewall' 'zapor' 'serwer-echo.exe --help' "serwer-echo $version" '80 kolumn' \
    '120 kolumn' '80 columns' '120'; do
    grep -q -- "$part" <<<"$text" || fail "README.txt does not mention '$part'"
done
# The program's letters are right in any code page: the code page changes only to read the log.
! grep 'chcp' <<<"$text" | grep -qv 'chcp 65001.*type' ||
    fail "README.txt tells the user to change the code page for other than reading the log"
# The log as Windows' own tools read it, a client's UTF-8 text as it shows, the example .bat and
# where its log goes, and what --listen 127.0.0.1 means for the firewall.
for part in 'chcp 65001' 'Get-Content -Encoding UTF8' 'notepad log.txt' 'notepad dziennik.txt' \
    'PowerShell 5.1' $'za\xe2\x94\xbc\xe2\x95\x9d\xe2\x94\x9c\xe2\x94\x82\xe2\x94\xbc\xc3\xa9\xe2\x94\x80\xc3\xa7' \
    'examples\serwer-echo.bat' 'examples\serwer-echo.log' 'With --listen 127.0.0.1' \
    'Z --listen 127.0.0.1' 'C:\Windows\System32'; do
    grep -qF -- "$part" <<<"$text" || fail "README.txt does not mention '$part'"
done

# The example .bat: CR LF, plain ASCII (cmd reads it in the console's code page), no byte-order
# mark; it serves 127.0.0.1 with an idle time-out and writes its log beside itself.
[ -s "$bat" ] && [ "$(grep -c $'\r$' "$bat")" = "$(wc -l <"$bat")" ] ||
    fail "examples/serwer-echo.bat has lines without CR LF"
! grep -q $'[^\t\r -~]' "$bat" || fail "examples/serwer-echo.bat is not plain ASCII"
[ "$(tr -d '\r' <"$bat")" = "$(cat "$source/doc/examples/serwer-echo.bat")" ] ||
    fail "examples/serwer-echo.bat is not doc/examples/serwer-echo.bat"
for part in ' --listen 127.0.0.1 --idle-timeout ' '> "%~dp0serwer-echo.log"'; do
    grep -qF -- "$part" "$bat" || fail "examples/serwer-echo.bat does not have '$part'"
done

# The licence, as MIT asks, with every copy: LICENSE in CR LF, plain ASCII.
[ "$(grep -c $'\r$' "$licence")" = "$(wc -l <"$licence")" ] && [ -s "$licence" ] ||
    fail "LICENSE.txt has lines without CR LF"
[ "$(tr -d '\r' <"$licence")" = "$(cat "$source/LICENSE")" ] || fail "LICENSE.txt is not LICENSE"
grep -q $'dwukrotne klikni\xc4\x99cie' <<<"$text" || fail "README.txt's Polish letters are lost"

if [ -n "$wine" ] && [ -f "$wine_dir/prefix/system.reg" ]; then
    wine_run=(env WINEPREFIX="$wine_dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
        LOCPATH="$wine_dir/locale" LANG=pl_PL.UTF-8 LC_ALL=pl_PL.UTF-8 DISPLAY= WAYLAND_DISPLAY=
        timeout -k 5 60 "$wine" "$exe")
    # Standard output to wine.out unless redirected again after the call.
    run_wine() {
        "${wine_run[@]}" "$@" </dev/null >"$scratch/wine.out" 2>/dev/null
    }
    run_wine --version || fail "wine serwer-echo.exe --version exits with $?"
    [ "$(tr -d '\r' <"$scratch/wine.out")" = "serwer-echo $version" ] ||
        fail "wine serwer-echo.exe --version shows '$(cat "$scratch/wine.out")'"
    for option in --help -h '/?' '-?'; do
        run_wine "$option" || fail "wine serwer-echo.exe $option exits with $?"
        grep -q $'^Wywo\xc5\x82anie: serwer-echo[^\r]*\r$' "$scratch/wine.out" ||
            fail "$option on Windows is not the help in UTF-8 with CR LF: $(head -3 "$scratch/wine.out")"
        grep -q 'README.txt' "$scratch/wine.out" || fail "$option on Windows does not name README.txt"
    done
    # An answer that cannot be written: a full disk, a pipe whose reader has gone. Said on standard
    # error with the error number, status 1.
    write_fails() {  # NUMBER: the error the message gives; standard output set by the caller
        "${wine_run[@]}" --version </dev/null 2>"$scratch/wine.err" && status=0 || status=$?
        [ "$status" = 1 ] || fail "serwer-echo.exe --version to a failing output exits with $status"
        grep -q "^serwer-echo: write error / .* nr \[$1\]" "$scratch/wine.err" ||
            fail "serwer-echo.exe --version to a failing output says '$(cat "$scratch/wine.err")'"
    }
    write_fails 28 >/dev/full
    fifo=$scratch/no-reader
    mkfifo "$fifo" || fail "cannot make $fifo"
    exec {reader}<>"$fifo" {writer}>"$fifo" {reader}<&-
    write_fails 32 >&"$writer"
    exec {writer}>&-
    # A file dropped on the .exe (an absolute path of one that exists) is passed over: the server
    # starts as without it, and with no console it ends at its first key read with status 1.
    for argument in 'C:\windows\win.ini'; do
        setsid "${wine_run[@]}" "$argument" </dev/null >"$scratch/wine.out" 2>"$scratch/wine.err" &&
            status=0 || status=$?
        [ "$status" = 1 ] || fail "serwer-echo.exe '$argument' exits with $status, not 1"
        grep -q $' Biblioteka Winsock za\xc5\x82adowana!\r$' "$scratch/wine.out" ||
            fail "serwer-echo.exe '$argument' did not start the server: $(cat "$scratch/wine.err")"
        ! grep -q Usage "$scratch/wine.err" || fail "serwer-echo.exe '$argument' shows the usage"
    done
    # Any other argument, and an unknown option, is a usage error with status 2.
    for argument in 'C:\users\Public\Documents\dziennik.txt' --bogus; do
        setsid "${wine_run[@]}" "$argument" </dev/null >"$scratch/wine.out" 2>"$scratch/wine.err" &&
            status=0 || status=$?
        [ "$status" = 2 ] || fail "serwer-echo.exe '$argument' exits with $status, not 2"
        grep -q Usage "$scratch/wine.err" || fail "serwer-echo.exe '$argument' shows no usage"
    done
    echo "ok under Wine: --version; --help, -h and /? in UTF-8 when redirected; a failed write of the" \
        "answer exits with 1; a dropped file starts the server, other arguments are usage errors"
else
    echo "(Wine prefix not ready: the .exe's options were not run)"
fi
echo "ok: $(basename "$zip")"
