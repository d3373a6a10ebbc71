#include "server/options.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/presentation.h"

#ifndef SERWER_ECHO_VERSION
#error "SERWER_ECHO_VERSION is set by the build from the project's version"
#endif

namespace {

constexpr int kUsageError = 2;
constexpr int kWriteError = 1;

// A text in code page 852, built in place.
struct Text {
    char bytes[4096];
    int length = 0;
};

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Append(Text& text, const char* format, ...) {
    const int room = static_cast<int>(sizeof text.bytes) - text.length;
    va_list arguments;
    va_start(arguments, format);
    const int written =
        std::vsnprintf(text.bytes + text.length, static_cast<size_t>(room), format, arguments);
    va_end(arguments);
    if (written > 0) {
        text.length += written < room ? written : room - 1;
    }
}

// Writes the text to a stream, in the encoding of the terminal it reaches: these lines are not
// the console log, they go to a shell, a pager or a pipe before any console is set up.
// Returns 0 when the whole text was written, otherwise the error number of the failed write.
int WriteText(std::FILE* stream, const Text& text) {
    errno = 0;
    WriteCodePageText(stream, text.bytes, static_cast<std::size_t>(text.length));
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        return errno != 0 ? FailedWriteError() : EIO;
    }
    return 0;
}

// Standard output that took the help or the version only in part (a full disk, a closed pipe):
// said on standard error, as every GNU tool does, with the status 1.
int WriteAnswer(const Text& answer) {
    const int error = WriteText(stdout, answer);
    if (error == 0) {
        return 0;
    }
    Text text;
    Append(text, "serwer-echo: write error / b%c%cd zapisu nr [%d]: %s\n", glyph::kSmallLStroke,
           glyph::kSmallAOgonek, error, std::strerror(error));
    WriteText(stderr, text);
    return kWriteError;
}

void AppendUsage(Text& text) {
    Append(text, "Usage: serwer-echo [--help | --version]\n");
    Append(text, "Wywo%canie: serwer-echo [--help | --version]\n", glyph::kSmallLStroke);
}

void AppendHelp(Text& text) {
    using namespace glyph;
    AppendUsage(text);
    Append(text,
           "\n"
           "A single-threaded TCP echo server with a live, time-stamped, coloured log in this\n"
           "console. It asks for a port, listens on every local IPv4 address at that port and\n"
           "sends every client's bytes straight back, one client at a time.\n"
           "\n"
           "Keys:\n"
           "  port field       digits and Backspace; Enter ends the field\n"
           "  restart prompt   ESC quits, any other key starts a new pass\n"
           "  while serving    Ctrl+C ends the program\n"
           "\n"
           "Exit status:\n"
           "  27  ESC at the restart prompt\n"
           "  1   no console (terminal) to read keys from\n"
           "  2   an unknown option\n"
           "\n"
           "Options:\n"
           "  -h, --help   show this help and exit\n"
           "  --version    show the version and exit\n"
           "\n");
    Append(text,
           "Jednow%ctkowy serwer TCP ECHO z kolorowym dziennikiem zdarze%c na konsoli. Pyta o\n"
           "numer portu, nas%cuchuje na nim na wszystkich lokalnych adresach IPv4 i odsy%ca\n"
           "klientowi wszystko, co ten przy%cle, obs%cuguj%cc klient%cw po jednym.\n"
           "\n",
           kSmallAOgonek, kSmallNAcute, kSmallLStroke, kSmallLStroke, kSmallSAcute, kSmallLStroke,
           kSmallAOgonek, kSmallOAcute);
    Append(text,
           "Klawisze:\n"
           "  pole portu          cyfry i Backspace; Enter ko%cczy pole\n"
           "  pytanie o restart   ESC ko%cczy program, inny klawisz zaczyna nowy przebieg\n"
           "  w trakcie obs%cugi   Ctrl+C ko%cczy program\n"
           "\n",
           kSmallNAcute, kSmallNAcute, kSmallLStroke, kSmallNAcute);
    Append(text,
           "Kod wyj%ccia:\n"
           "  27  ESC przy pytaniu o restart\n"
           "  1   brak konsoli (terminala) do czytania klawiszy\n"
           "  2   nieznana opcja\n"
           "\n",
           kSmallSAcute);
    Append(text,
           "Opcje:\n"
           "  -h, --help   pokazuje t%c pomoc\n"
           "  --version    pokazuje wersj%c programu\n"
           "\n",
           kSmallEOgonek, kSmallEOgonek);
#ifdef _WIN32
    Append(text, "README.txt, next to serwer-echo.exe / obok serwer-echo.exe\n");
#else
    Append(text,
           "README.md: in the source tree, or share/doc/serwer-echo/ where installed;\n"
           "man serwer-echo\n");
#endif
}

bool IsHelp(const char* argument) {
#ifdef _WIN32
    if (std::strcmp(argument, "/?") == 0) {
        return true;  // as every Windows command asks for its help
    }
#endif
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

bool IsVersion(const char* argument) {
    return std::strcmp(argument, "--version") == 0;
}

bool IsOption(const char* argument) {
    return IsHelp(argument) || IsVersion(argument);
}

}  // namespace

int HandleCommandLine(int argc, char** argv) {
#ifdef _WIN32
    // The program takes no arguments but its options. A file dropped on serwer-echo.exe in
    // Explorer starts it with the file's path; a usage error there would close the console
    // window before anyone could read it. So on Windows every argument that is no option is
    // passed over, and the server starts as it would without it.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (IsOption(argv[i])) {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
#endif
    if (argc <= 1) {
        return -1;
    }
    Text text;
    if (argc == 2 && IsHelp(argv[1])) {
        AppendHelp(text);
        return WriteAnswer(text);
    }
    if (argc == 2 && IsVersion(argv[1])) {
        Append(text, "serwer-echo %s\n", SERWER_ECHO_VERSION);
        return WriteAnswer(text);
    }
    // The first argument that is no option, or the second of two options.
    int unknown = 1;
    while (unknown < argc && IsOption(argv[unknown])) {
        ++unknown;
    }
    if (unknown < argc) {
        Append(text, "serwer-echo: unknown option / nieznana opcja: ");
    } else {
        unknown = 2;
        Append(text, "serwer-echo: one option at a time / jedna opcja naraz: ");
    }
    WriteText(stderr, text);
    // As the shell gave it, in the user's own encoding.
    std::fputs(argv[unknown], stderr);
    text.length = 0;
    Append(text, "\n");
    AppendUsage(text);
    Append(text, "More / Wi%ccej: serwer-echo --help\n", glyph::kSmallEOgonek);
    WriteText(stderr, text);
    return kUsageError;
}
