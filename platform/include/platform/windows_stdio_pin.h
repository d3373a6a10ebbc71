// On Windows the server's std::printf reaches the console layer only as mingw-w64's own printf,
// an inline function of <stdio.h> that formats through __mingw_vfprintf or __mingw_vprintf, the
// names the linker hands to the layer (platform/win/output_takeovers.cpp). The build asks for
// that printf (__USE_MINGW_ANSI_STDIO=1, platform/CMakeLists.txt); without it printf would be the
// C runtime's import, going round the layer with no error at the link. So it must be in force
// before any header of the C runtime is read.
#pragma once

#if defined(_WIN32) && defined(__MINGW32__) && \
    (!defined(__USE_MINGW_ANSI_STDIO) || __USE_MINGW_ANSI_STDIO + 0 != 1)
#error "The Windows build needs __USE_MINGW_ANSI_STDIO=1 (see platform/CMakeLists.txt)"
#endif
