// Stand-ins the linker puts in place of the C runtime's and the console's own calls
// (`-Wl,--wrap`, platform/CMakeLists.txt), so that the server's code keeps calling printf, fwrite
// and SetConsoleTextAttribute as it always has:
//
// - printf and fwrite to standard output hand their text to the console layer's renderer
//   (platform/win/output.h) instead of the C runtime's stream. mingw-w64's printf is an inline
//   function of its header that formats through __mingw_vfprintf, which is what is stood in for;
//   the compiler is kept from turning printf into putchar or puts, and fwrite into fputc
//   (-fno-builtin-*). Every other stream goes to the C runtime as before.
// - SetConsoleTextAttribute first draws the text written before it, so that the colour changes
//   exactly where the calls change it. The log has no colours: its rows wait for the next wait.
//
// A call into a system DLL goes through its import slot (__imp_NAME); the stand-in for such a call
// is a slot of our own holding the stand-in's address, and the real slot stays reachable as
// __real___imp_NAME. The socket calls have theirs in socket_stand_ins.cpp.
#include <cstdarg>
#include <cstdio>

#include "platform/console.h"
#include "platform/win/output.h"

namespace {
using SetAttributeCall = BOOL(WINAPI*)(HANDLE, WORD);

}  // namespace

extern "C" {

int __real___mingw_vfprintf(std::FILE* stream, const char* format, va_list arguments);
std::size_t __real_fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream);
extern SetAttributeCall __real___imp_SetConsoleTextAttribute;

int __wrap___mingw_vfprintf(std::FILE* stream, const char* format, va_list arguments) {
    if (stream != stdout) {
        return __real___mingw_vfprintf(stream, format, arguments);
    }
    return console_output::ShowFormatted(console_output::ShowStandardOutput, format, arguments);
}

std::size_t __wrap_fwrite(const void* data, std::size_t size, std::size_t count,
                          std::FILE* stream) {
    if (stream != stdout) {
        return __real_fwrite(data, size, count, stream);
    }
    console_output::ShowStandardOutput(static_cast<const char*>(data), size * count);
    return count;
}

}  // extern "C"

namespace {

BOOL WINAPI SetAttributeAfterTextBefore(HANDLE console, WORD attribute) {
    console_output::DrawPendingText();
    return __real___imp_SetConsoleTextAttribute(console, attribute);
}

}  // namespace

extern "C" {

SetAttributeCall __wrap___imp_SetConsoleTextAttribute = SetAttributeAfterTextBefore;

}  // extern "C"
