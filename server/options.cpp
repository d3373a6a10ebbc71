// The command line: the options read, their checks and the help text.
#include "server/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/presentation.h"

#ifndef _WIN32
#include <climits>

#include <unistd.h>
#endif

#ifndef SERWER_ECHO_VERSION
#error "SERWER_ECHO_VERSION is set by the build from the project's version"
#endif

namespace {

constexpr int kUsageError = 2;
constexpr int kWriteError = 1;

// The port field's width, and Enter, which ends it.
constexpr int kPortDigits = 5;
constexpr char kEnter = '\r';
constexpr long kLowestPort = 1;
constexpr long kHighestPort = 65535;

// getopt_long's code for --version, which has no short form.
constexpr int kVersionOption = 256;

// A text in code page 852, built in place.
struct Text {
    char bytes[4096];
    int length = 0;
};

// Formats onto the end of the text, cutting what does not fit.
void AppendArguments(Text& text, const char* format, va_list arguments) {
    const int room = static_cast<int>(sizeof text.bytes) - text.length;
    const int written =
        std::vsnprintf(text.bytes + text.length, static_cast<size_t>(room), format, arguments);
    if (written > 0) {
        text.length += written < room ? written : room - 1;
    }
}

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Append(Text& text, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AppendArguments(text, format, arguments);
    va_end(arguments);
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
#ifdef _WIN32
    constexpr char kHelpOptions[] = "/? | -h | --help | --version";
#else
    constexpr char kHelpOptions[] = "-h | --help | --version";
#endif
    Append(text, "Usage: serwer-echo [-p PORT] [-l ADDRESS]\n");
    Append(text, "       serwer-echo %s\n", kHelpOptions);
    Append(text, "Wywo%canie: serwer-echo [-p PORT] [-l ADRES]\n", glyph::kSmallLStroke);
    Append(text, "            serwer-echo %s\n", kHelpOptions);
}

// Where the README is: next to the .exe on Windows; on Linux in the installed documentation
// folder, worked out from where the running program is (…/bin/serwer-echo has its README in
// …/share/doc/serwer-echo), or the source tree's README.md for a program run from its build.
void AppendWhereTheReadmeIs(Text& text) {
#ifdef _WIN32
    Append(text, "README.txt, next to serwer-echo.exe / obok serwer-echo.exe\n");
#else
    char program[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) {
        program[length] = '\0';
        char* const name = std::strrchr(program, '/');
        if (name != nullptr) {
            *name = '\0';  // the program's folder
            char* const folder = std::strrchr(program, '/');
            if (folder != nullptr && std::strcmp(folder + 1, SERWER_ECHO_BINDIR) == 0) {
                *folder = '\0';  // the prefix
                Append(text, "README.md: %s/%s/README.md\n", program, SERWER_ECHO_DOCDIR);
                Append(text, "man serwer-echo\n");
                return;
            }
        }
    }
    Append(text, "README.md: in the source tree / w drzewie %cr%cde%c\n", glyph::kSmallZAcute,
           glyph::kSmallOAcute, glyph::kSmallLStroke);
#endif
}

void AppendHelp(Text& text) {
    using namespace glyph;
    AppendUsage(text);
    Append(text,
           "\n"
           "A single-threaded TCP echo server with a live, time-stamped, coloured log in\n"
           "this console. It asks for a port (or takes it from --port), listens on every\n"
           "local IPv4 address at that port (or on the --listen address) and sends every\n"
           "client's bytes straight back, one client at a time. With --port it needs no\n"
           "terminal: the log rows go to standard output, and a script, a service or a CI\n"
           "job can run it.\n"
           "\n"
           "Options:\n"
           "  -p, --port=PORT        the first pass's port (1-65535), as if typed\n"
           "  -l, --listen=ADDRESS   listen on this dotted IPv4 address of this machine only\n"
           "                         (such as 127.0.0.1); every local address by default\n"
           "  -h, --help             show this help and exit\n"
           "      --version          show the version and exit\n"
           "\n"
           "Keys, and how to leave at each step:\n"
           "  port field       digits and Backspace; Enter ends the field. It has no way out\n"
           "                   of its own: type 0 and Enter, then ESC at the restart prompt\n"
           "  while serving    no key is read; Ctrl+C ends the program\n"
           "  restart prompt   ESC quits, any other key starts a new pass\n"
           "\n"
           "Exit status:\n"
           "  27  ESC at the restart prompt\n"
           "  1   a key is needed and there is no console (terminal) to read it from: the\n"
           "      port field without --port, or the restart prompt after a failed pass\n"
           "      (also: the help or the version could not be written)\n");
#ifdef _WIN32
    Append(text,
           "  2   a bad --port or --listen value (other arguments are passed over)\n"
           "  0   --help or --version\n"
           "\n");
#else
    Append(text,
           "  2   an unknown option, an argument, or a bad --port or --listen value\n"
           "  0   --help or --version\n"
           "  SIGINT, SIGTERM and SIGHUP end it as signals do (130, 143, 129 in a shell)\n"
           "\n");
#endif
    Append(text,
           "Jednow%ctkowy serwer TCP ECHO z kolorowym dziennikiem zdarze%c na konsoli. Pyta o\n"
           "numer portu (albo bierze go z --port), nas%cuchuje na nim na wszystkich lokalnych\n"
           "adresach IPv4 (albo na adresie z --listen) i odsy%ca klientowi wszystko, co ten\n"
           "przy%cle, obs%cuguj%cc klient%cw po jednym. Z --port nie potrzebuje terminala:\n"
           "wiersze dziennika id%c na standardowe wyj%ccie.\n"
           "\n",
           kSmallAOgonek, kSmallNAcute, kSmallLStroke, kSmallLStroke, kSmallSAcute, kSmallLStroke,
           kSmallAOgonek, kSmallOAcute, kSmallAOgonek, kSmallSAcute);
    Append(text,
           "Opcje:\n"
           "  -p, --port=PORT        port pierwszego przebiegu, 1-65535, jak wpisany w pole\n"
           "  -l, --listen=ADRES     nas%cuchuje tylko na tym adresie IPv4 tego komputera\n"
           "                         (np. 127.0.0.1); domy%clnie na wszystkich\n"
           "  -h, --help             pokazuje t%c pomoc\n"
           "      --version          pokazuje wersj%c programu\n"
           "\n",
           kSmallLStroke, kSmallSAcute, kSmallEOgonek, kSmallEOgonek);
    Append(text,
           "Klawisze i wyj%ccie na ka%cdym etapie:\n"
           "  pole portu          cyfry i Backspace; Enter ko%cczy pole. Samo nie ma wyj%ccia:\n"
           "                      wpisz 0 i Enter, potem ESC przy pytaniu o restart\n"
           "  w trakcie obs%cugi   klawisze nie s%c czytane; Ctrl+C ko%cczy program\n"
           "  pytanie o restart   ESC ko%cczy program, inny klawisz zaczyna nowy przebieg\n"
           "\n",
           kSmallSAcute, kSmallZDot, kSmallNAcute, kSmallSAcute, kSmallLStroke, kSmallAOgonek,
           kSmallNAcute, kSmallNAcute);
    Append(text,
           "Kod wyj%ccia:\n"
           "  27  ESC przy pytaniu o restart\n"
           "  1   potrzebny klawisz, a nie ma konsoli (terminala): pole portu bez --port\n"
           "      albo pytanie o restart po nieudanym przebiegu (tak%ce: nie da%co si%c zapisa%c\n"
           "      pomocy ani wersji)\n",
           kSmallSAcute, kSmallZDot, kSmallLStroke, kSmallEOgonek, kSmallCAcute);
#ifdef _WIN32
    Append(text,
           "  2   z%ca warto%c%c --port albo --listen (inne argumenty s%c pomijane)\n"
           "  0   --help albo --version\n"
           "\n",
           kSmallLStroke, kSmallSAcute, kSmallCAcute, kSmallAOgonek);
#else
    Append(text,
           "  2   nieznana opcja, argument albo z%ca warto%c%c --port lub --listen\n"
           "  0   --help albo --version\n"
           "  SIGINT, SIGTERM i SIGHUP ko%ccz%c go jak sygna%cy (w pow%coce 130, 143, 129)\n"
           "\n",
           kSmallLStroke, kSmallSAcute, kSmallCAcute, kSmallNAcute, kSmallAOgonek, kSmallLStroke,
           kSmallLStroke);
#endif
    AppendWhereTheReadmeIs(text);
}

// A usage error: its line on standard error, naming the value as the shell gave it (in the user's
// own encoding, between apostrophes when `quoted`, so that an empty value or a blank shows), the
// usage and where the help is; the status 2.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
int RefuseUsage(const char* value, bool quoted, const char* format, ...) {
    Text text;
    Append(text, "serwer-echo: ");
    va_list arguments;
    va_start(arguments, format);
    AppendArguments(text, format, arguments);
    va_end(arguments);
    Append(text, ": ");
    WriteText(stderr, text);
    if (quoted) {
        std::fputc('\'', stderr);
    }
    std::fputs(value, stderr);
    if (quoted) {
        std::fputc('\'', stderr);
    }
    text.length = 0;
    Append(text, "\n");
    AppendUsage(text);
    Append(text, "More / Wi%ccej: serwer-echo --help\n", glyph::kSmallEOgonek);
    WriteText(stderr, text);
    return kUsageError;
}

// A port as the port field takes it: one to five digits, leading zeros allowed, 1 to 65535.
bool IsPortText(const char* text) {
    long value = 0;
    int digits = 0;
    for (; text[digits] != '\0'; ++digits) {
        if (digits == kPortDigits || text[digits] < '0' || text[digits] > '9') {
            return false;
        }
        value = value * 10 + (text[digits] - '0');
    }
    return digits > 0 && value >= kLowestPort && value <= kHighestPort;
}

// A dotted IPv4 address: four decimal numbers 0-255 joined by full stops, none with a leading
// zero (which some readers take for octal). Its value, in host byte order, goes to `address`.
bool ReadDottedAddress(const char* text, std::uint32_t& address) {
    std::uint32_t value = 0;
    const char* at = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *at++ != '.') {
            return false;
        }
        int number = 0;
        int digits = 0;
        for (; *at >= '0' && *at <= '9'; ++at, ++digits) {
            if (digits == 3 || (digits == 1 && number == 0)) {
                return false;
            }
            number = number * 10 + (*at - '0');
        }
        if (digits == 0 || number > 255) {
            return false;
        }
        value = value << 8 | static_cast<std::uint32_t>(number);
    }
    if (*at != '\0') {
        return false;
    }
    address = value;
    return true;
}

// The port's digits and Enter, the keys that would give the field that port.
void MakePortKeys(const char* digits, char (&keys)[7]) {
    std::size_t length = std::strlen(digits);
    std::memcpy(keys, digits, length);
    keys[length++] = kEnter;
    keys[length] = '\0';
}

const char* LongNameOf(int option) {
    return option == 'p' ? "--port" : option == 'l' ? "--listen" : "";
}

}  // namespace

CommandLine ReadCommandLine(int argc, char** argv) {
    using namespace glyph;
    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOption},
        {"port", required_argument, nullptr, 'p'},
        {"listen", required_argument, nullptr, 'l'},
        {nullptr, 0, nullptr, 0},
    };
    CommandLine command_line;
#ifdef _WIN32
    // As every Windows command asks for its help; getopt would take it for an argument.
    static char help_option[] = "-h";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/?") == 0) {
            argv[i] = help_option;
        }
    }
#endif
    bool help = false;
    bool version = false;
    const char* port = nullptr;
    const char* address = nullptr;
    int option_count = 0;
    const char* second_option = nullptr;  // named when --help or --version is not alone
    const char* unknown = nullptr;        // the first option the program does not know
    opterr = 0;                           // the errors are the program's own, in both languages
    optind = 1;
    for (;;) {
        const int option = getopt_long(argc, argv, ":hp:l:", kOptions, nullptr);
        if (option == -1) {
            break;
        }
        if (option == '?') {
            // An option this program does not know: named as given, a short one by itself.
            static char short_option[3] = {'-', '\0', '\0'};
            const char* given = argv[optind - 1];
            if (optopt != 0 && !(given[0] == '-' && given[1] == '-')) {
                short_option[1] = static_cast<char>(optopt);
                given = short_option;
            }
            if (unknown == nullptr) {
                unknown = given;
            }
            continue;
        }
        if (++option_count == 2) {
            second_option = argv[optind - 1];
        }
        switch (option) {
            case 'h':
                help = true;
                break;
            case kVersionOption:
                version = true;
                break;
            case 'p':
                if (port != nullptr) {
                    command_line.status =
                        RefuseUsage(optarg, true,
                                    "a second port (--port is given once) / drugi numer portu "
                                    "(--port podaje si%c raz)",
                                    kSmallEOgonek);
                    return command_line;
                }
                if (!IsPortText(optarg)) {
                    command_line.status =
                        RefuseUsage(optarg, true,
                                    "not a port number 1-65535 / to nie jest numer portu 1-65535");
                    return command_line;
                }
                port = optarg;
                break;
            case 'l':
                if (address != nullptr) {
                    command_line.status =
                        RefuseUsage(optarg, true,
                                    "a second address (--listen is given once) / drugi adres "
                                    "(--listen podaje si%c raz)",
                                    kSmallEOgonek);
                    return command_line;
                }
                if (!ReadDottedAddress(optarg, command_line.listen_address)) {
                    command_line.status =
                        RefuseUsage(optarg, true,
                                    "not a dotted IPv4 address / to nie jest adres IPv4 w zapisie "
                                    "kropkowym");
                    return command_line;
                }
                address = optarg;
                break;
            default:  // ':', an option without its value
                command_line.status =
                    RefuseUsage(LongNameOf(optopt), false,
                                "option needs a value / opcja wymaga warto%cci", kSmallSAcute);
                return command_line;
        }
    }
#ifdef _WIN32
    // A file dropped on serwer-echo.exe in Explorer starts it with the file's path; a usage
    // error there would close the console window before anyone could read it. So on Windows
    // every argument that is no option, and every option the program does not know, is passed
    // over, and the server starts as it would without it.
    (void)unknown;
#else
    if (unknown != nullptr) {
        command_line.status = RefuseUsage(unknown, false, "unknown option / nieznana opcja");
        return command_line;
    }
    if (optind < argc) {
        command_line.status =
            RefuseUsage(argv[optind], false, "unexpected argument / nieoczekiwany argument");
        return command_line;
    }
#endif
    if ((help || version) && option_count > 1) {
        command_line.status =
            RefuseUsage(second_option, false, "one option at a time / jedna opcja naraz");
        return command_line;
    }
    Text text;
    if (help) {
        AppendHelp(text);
        command_line.status = WriteAnswer(text);
        return command_line;
    }
    if (version) {
        Append(text, "serwer-echo %s\n", SERWER_ECHO_VERSION);
        command_line.status = WriteAnswer(text);
        return command_line;
    }
    if (port != nullptr) {
        MakePortKeys(port, command_line.port_keys);
    }
    return command_line;
}
