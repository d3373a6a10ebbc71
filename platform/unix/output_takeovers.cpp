// The layer's takeover of the server's fwrite to standard output, by the linker's wrap
// (`-Wl,--wrap=fwrite`, server/CMakeLists.txt): the server writes its own rows with printf and a
// client's text only with fwrite (the exchange's echo, net/endpoint.cpp), so that the log can mark
// the rows of a client's text (platform/common/render.h). An object of its own, pulled into a
// program only by the wrap: a program linked without it keeps the C library's fwrite.
#include <cstddef>
#include <cstdio>

#include "platform/unix/terminal.h"

extern "C" {

std::size_t __real_fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream);

// fwrite to standard output, once it is the layer's, is a client's text. Every other stream, and
// standard output before the layer took it (the help), goes to the C library as before.
std::size_t __wrap_fwrite(const void* data, std::size_t size, std::size_t count,
                          std::FILE* stream) {
    terminal::Terminal& t = terminal::TheTerminal();
    if (stream != stdout || stream != t.output.taken_stdout) {
        return __real_fwrite(data, size, count, stream);
    }
    if (size == 0 || count == 0) {
        return 0;
    }
    terminal::ShowClientText(t, static_cast<const char*>(data), size * count);
    return count;
}

}  // extern "C"
