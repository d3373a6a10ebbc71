# Cross-builds the Windows console program (serwer-echo.exe) with mingw-w64 on Linux.
#   cmake --preset windows && cmake --build --preset windows
# The runtime is linked statically, so the .exe needs nothing beyond the DLLs every Windows
# has (KERNEL32, WS2_32, msvcrt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SERWER_ECHO_MINGW_PREFIX x86_64-w64-mingw32)

# Debian ships two variants of the compiler, with POSIX or Win32 threads; either builds this
# single-threaded program. Prefer the POSIX one, then whatever the plain name points at.
find_program(SERWER_ECHO_MINGW_CXX
    NAMES ${SERWER_ECHO_MINGW_PREFIX}-g++-posix ${SERWER_ECHO_MINGW_PREFIX}-g++-win32
          ${SERWER_ECHO_MINGW_PREFIX}-g++
    REQUIRED)
set(CMAKE_CXX_COMPILER ${SERWER_ECHO_MINGW_CXX})
find_program(CMAKE_RC_COMPILER NAMES ${SERWER_ECHO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SERWER_ECHO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A console program with its C and C++ runtimes (and the threads library of the POSIX variant)
# inside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
