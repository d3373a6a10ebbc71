# Cross-builds the Linux program for arm64 (aarch64) with Debian's cross compiler:
#   cmake --preset arm64 && cmake --build --preset arm64
# The program loads libc alone, which the cross compiler's own sysroot has; qemu-aarch64 runs it
# here with that sysroot (qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm64/serwer-echo).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SERWER_ECHO_CROSS_PREFIX aarch64-linux-gnu)
find_program(SERWER_ECHO_CROSS_CXX NAMES ${SERWER_ECHO_CROSS_PREFIX}-g++ REQUIRED)
set(CMAKE_CXX_COMPILER ${SERWER_ECHO_CROSS_CXX})

set(CMAKE_FIND_ROOT_PATH /usr/${SERWER_ECHO_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
