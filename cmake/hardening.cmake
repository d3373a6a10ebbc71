# The hardening of the Linux build, in this one place: what Debian 12's `dpkg-buildflags` gives
# for `hardening=+all`, plus the two flags GCC 12 has that Debian 12 does not turn on by default.
#   -D_FORTIFY_SOURCE=2              checked variants (__memcpy_chk, __printf_chk, ...) where the
#                                    size is known; only with optimisation, so not in Debug
#   -fstack-protector-strong         a canary in every function with an array or a local whose
#                                    address is taken (__stack_chk_fail)
#   -Wformat -Werror=format-security no printf-like call with a format that is not a literal
#   -Wl,-z,relro -Wl,-z,now          relocations read-only after start, all symbols bound at start
#   -fPIE, -pie                      the program loaded at a random address (PIE)
#   -fstack-clash-protection         the stack grown a page at a time (no jump over the guard)
#   -fcf-protection                  x86 only: Intel CET's end-branch markers and shadow-stack note
#   -mbranch-protection=standard     arm64 only: return addresses signed (PAC) and branch targets
#                                    marked (BTI); the arm64 counterpart of -fcf-protection, which
#                                    Debian's later dpkg gives there and Debian 12's does not yet
# It applies to every target of the Linux release and RelWithDebInfo builds made with GCC: the
# program, the tests and the bench alike. The sanitize build (its own instrumentation), the fuzz
# build (clang, libFuzzer's flags) and the Windows build (the stack protector and FORTIFY need
# libssp there, which would add a DLL to the .exe's imports) keep their own flags.
# -DSERWER_ECHO_HARDENING=OFF makes the same build without it (the bench's comparison, and the
# package test's check seen failing).
option(SERWER_ECHO_HARDENING "Build the Linux program with Debian's hardening flags" ON)

if(NOT SERWER_ECHO_HARDENING OR WIN32 OR SERWER_ECHO_SANITIZE
        OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
endif()

# PIE: -fPIE for all the code, the static libraries too (they only ever go into the programs;
# -fPIC, what CMAKE_POSITION_INDEPENDENT_CODE gives a library, would have GCC assume that any global
# function can be replaced at load time and stop inlining them: the renderer's WriteGlyph, 11%
# more instructions per client in callgrind), and -pie where a program is linked.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fPIE>)
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>)

add_compile_options(
    # glibc's FORTIFY warns without optimisation (an error here, with -Werror).
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
    -fstack-protector-strong
    -Wformat
    -Werror=format-security)

# The flags that depend on the processor, as Debian gives them: on x86 and arm64, the two this
# project builds and tests, the compiler must take each one (a compiler that refuses one is an
# error, not a build quietly less hardened); elsewhere each is added where the compiler takes it.
# GCC refuses -fcf-protection on anything but x86, and -mbranch-protection on anything but arm.
include(CheckCXXCompilerFlag)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    set(required_flags -fstack-clash-protection -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(required_flags -fstack-clash-protection -mbranch-protection=standard)
else()
    set(optional_flags -fstack-clash-protection)
endif()
foreach(flag IN LISTS required_flags optional_flags)
    string(MAKE_C_IDENTIFIER "SERWER_ECHO_TAKES${flag}" taken)
    check_cxx_compiler_flag(${flag} ${taken})
    if(${taken})
        add_compile_options(${flag})
    elseif(flag IN_LIST required_flags)
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not take ${flag} for "
            "${CMAKE_SYSTEM_PROCESSOR}; -DSERWER_ECHO_HARDENING=OFF builds without hardening")
    endif()
endforeach()
add_link_options(-Wl,-z,relro -Wl,-z,now)
