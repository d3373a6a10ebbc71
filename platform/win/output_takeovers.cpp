// The layer's takeovers of the server's output, so that its code keeps calling printf, fwrite and
// SetConsoleTextAttribute as it always has:
//
// - printf and fwrite to standard output hand their text to the console layer's renderer
//   (platform/win/output.h) instead of the C runtime's stream. The two tell the log's rows apart:
//   the server writes its own rows with printf, and a client's text only with fwrite (the
//   exchange's echo, net/endpoint.cpp), whose rows the log marks. The server's code qualifies them
//   (std::printf, std::fwrite), so the linker takes them over (`-Wl,--wrap`,
//   platform/CMakeLists.txt): mingw-w64's printf is an inline function of its header that formats
//   through __mingw_vfprintf (__mingw_vprintf in other versions of the header); the compiler is
//   kept from turning printf into putchar or puts, and fwrite into fputc (-fno-builtin-*). Every
//   other stream goes to the C runtime as before.
// - SetConsoleTextAttribute first draws the text written before it, so that the colour changes
//   exactly where the calls change it. It reaches TakeOverSetConsoleTextAttribute through the
//   macro of platform/console_services.h. The log has no colours: its rows wait for the next wait.
//
// Whatever else the server's code might call past the layer is caught, without Wine, by
// tests/windows/check_undefined_symbols.sh.
#include <cstdarg>
#include <cstdio>

#include "platform/console_services.h"
#include "platform/win/output.h"

#undef SetConsoleTextAttribute  // the console's own, called below

extern "C" {

int __real___mingw_vfprintf(std::FILE* stream, const char* format, va_list arguments);
std::size_t __real_fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream);

int __wrap___mingw_vfprintf(std::FILE* stream, const char* format, va_list arguments) {
    if (stream != stdout) {
        return __real___mingw_vfprintf(stream, format, arguments);
    }
    return console_output::ShowFormatted(console_output::ShowStandardOutput, format, arguments);
}

int __wrap___mingw_vprintf(const char* format, va_list arguments) {
    return console_output::ShowFormatted(console_output::ShowStandardOutput, format, arguments);
}

std::size_t __wrap_fwrite(const void* data, std::size_t size, std::size_t count,
                          std::FILE* stream) {
    if (stream != stdout) {
        return __real_fwrite(data, size, count, stream);
    }
    console_output::ShowClientText(static_cast<const char*>(data), size * count);
    return count;
}

BOOL TakeOverSetConsoleTextAttribute(HANDLE console, WORD attribute) {
    console_output::DrawPendingText();
    return SetConsoleTextAttribute(console, attribute);
}

}  // extern "C"
