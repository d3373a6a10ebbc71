#!/usr/bin/env bash
# Checks, without Wine, that the Windows build of the server's, the endpoint's and the
# presentation's code calls nothing past the console layer: every symbol their static libraries
# leave undefined (`nm -u`) must be on the allow-list below. Anything else (puts, fputs, fputc,
# vprintf, WriteFile, a Winsock call that waits, an import slot the takeovers do not cover...) is
# red: it would reach the C runtime or the system round the layer's takeovers, and only the Wine
# suite would notice, as a line missing from the screen or a log row out of order.
#   tests/windows/check_undefined_symbols.sh [BUILD_DIR]   (default: build-windows)
# Exit status 0 when every symbol is allowed, 1 when one is not, 2 when it cannot check.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-windows}
nm=${SERWER_ECHO_MINGW_NM:-x86_64-w64-mingw32-nm}

checked=(server/libcontrol.a net/libendpoint.a console/libpresentation.a)
layer=(platform/libplatform_console.a platform/libplatform_clock.a
    platform/libplatform_sockets.a platform/libplatform_text.a)

# What may stay undefined, besides the names the project's own libraries define (the layer's
# takeovers and services, and one library's functions called from another):
allowed=(
    # The linker's wrap takes these over (platform/CMakeLists.txt, output_takeovers.cpp): the
    # server's std::printf, through mingw-w64's inline printf, and std::fwrite.
    __mingw_vfprintf __mingw_vprintf fwrite
    # The C runtime's stdout and stderr, and its functions that write nothing.
    __imp___acrt_iob_func strtol strtoul memcpy memmove memset memcmp strlen
    __mingw_vsnprintf __mingw_snprintf
    # Winsock's calls that never wait.
    __imp_socket __imp_bind __imp_listen __imp_closesocket __imp_setsockopt __imp_getsockopt
    __imp_inet_ntoa __imp_htons __imp_htonl __imp_ntohs __imp_ntohl
    # The console's handle for a colour change (the change itself is taken over).
    __imp_GetStdHandle
    # Compiler and C++ runtime helpers.
    ___chkstk_ms __main __stack_chk_fail __stack_chk_guard _Unwind_Resume __gxx_personality_seh0
)
# And every Winsock call named WSA... (start-up, clean-up, last error), none of which waits.
allowed_prefixes=(__imp_WSA)

if ! command -v "$nm" >/dev/null; then
    echo "check_undefined_symbols: $nm not found (Debian package binutils-mingw-w64-x86-64)" >&2
    exit 2
fi
for library in "${checked[@]}" "${layer[@]}"; do
    if [ ! -f "$build/$library" ]; then
        echo "check_undefined_symbols: $build/$library is missing; build the windows preset first" >&2
        exit 2
    fi
done

declare -A allow=()
for name in "${allowed[@]}"; do allow[$name]=1; done
while read -r name; do
    allow[$name]=1
done < <(cd "$build" && "$nm" -g --defined-only --format=just-symbols "${checked[@]}" "${layer[@]}" |
    grep -v -e ':$' -e '^$')

status=0
count=0
while read -r where kind name; do
    [ "$kind" = U ] || continue
    count=$((count + 1))
    [ -n "${allow[$name]:-}" ] && continue
    for prefix in "${allowed_prefixes[@]}"; do
        [[ $name == "$prefix"* ]] && continue 2
    done
    echo "check_undefined_symbols: ${where%:} calls $name, which is not on the allow-list" \
        "(tests/windows/check_undefined_symbols.sh): it would go round the console layer" >&2
    status=1
done < <(cd "$build" && "$nm" -u -A "${checked[@]}")

if ((count == 0)); then
    echo "check_undefined_symbols: no undefined symbol read from ${checked[*]}: nm gave nothing" >&2
    exit 2
fi
((status == 0)) && echo "check_undefined_symbols: ${checked[*]}: $count undefined symbols, all allowed"
exit $status
