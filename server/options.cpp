// The command line: the options read, their checks and the help text.
#include "server/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console_services.h"

#ifndef _WIN32
#include <climits>

#include <unistd.h>
#endif

#ifndef SERWER_ECHO_VERSION
#error "SERWER_ECHO_VERSION is set by the build from the project's version"
#endif

namespace {

// The help and the usage, as text in UTF-8. The usage names the help's options in both languages,
// then each language has a block of its own; the exit statuses follow each block, from their table.
#ifdef _WIN32
#define HELP_OPTIONS "/? | -? | -h | --help | --version"
#else
#define HELP_OPTIONS "-h | --help | --version"
#endif

constexpr char kUsage[] =
    "Usage: serwer-echo [-p PORT] [-l ADDRESS]\n"
    "       serwer-echo " HELP_OPTIONS
    "\n"
    "Wywołanie: serwer-echo [-p PORT] [-l ADRES]\n"
    "            serwer-echo " HELP_OPTIONS "\n";
#undef HELP_OPTIONS

constexpr char kHelpInEnglish[] =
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
    "      --idle-timeout=SECONDS\n"
    "                         close a client that neither sends nor takes its echo\n"
    "                         for that long (1-86400); no time-out by default\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "\n"
    "Keys, and how to leave at each step:\n"
    "  port field       digits and Backspace; Enter ends the field. It has no way out\n"
    "                   of its own: type 0 and Enter, then ESC at the restart prompt\n"
    "  while serving    no key is read; Ctrl+C ends the program\n"
    "  restart prompt   ESC quits, any other key starts a new pass\n"
    "\n"
    "Exit status:\n";

constexpr char kHelpInPolish[] =
    "Jednowątkowy serwer TCP ECHO z kolorowym dziennikiem zdarzeń na konsoli. Pyta o\n"
    "numer portu (albo bierze go z --port), nasłuchuje na nim na wszystkich lokalnych\n"
    "adresach IPv4 (albo na adresie z --listen) i odsyła klientowi wszystko, co ten\n"
    "przyśle, obsługując klientów po jednym. Z --port nie potrzebuje terminala:\n"
    "wiersze dziennika idą na standardowe wyjście.\n"
    "\n"
    "Opcje:\n"
    "  -p, --port=PORT        port pierwszego przebiegu, 1-65535, jak wpisany w pole\n"
    "  -l, --listen=ADRES     nasłuchuje tylko na tym adresie IPv4 tego komputera\n"
    "                         (np. 127.0.0.1); domyślnie na wszystkich\n"
    "      --idle-timeout=SEKUNDY\n"
    "                         zamyka klienta, który tyle czasu nic nie wysyła ani\n"
    "                         nie odbiera echa (1-86400); domyślnie bez limitu\n"
    "  -h, --help             pokazuje tę pomoc\n"
    "      --version          pokazuje wersję programu\n"
    "\n"
    "Klawisze i wyjście na każdym etapie:\n"
    "  pole portu          cyfry i Backspace; Enter kończy pole. Samo nie ma wyjścia:\n"
    "                      wpisz 0 i Enter, potem ESC przy pytaniu o restart\n"
    "  w trakcie obsługi   klawisze nie są czytane; Ctrl+C kończy program\n"
    "  pytanie o restart   ESC kończy program, inny klawisz zaczyna nowy przebieg\n"
    "\n"
    "Kod wyjścia:\n";

// The exit statuses, each with the platform it holds on. The ones this file gives are named.
constexpr int kWriteError = 1;
constexpr int kUsageError = 2;

enum class Platform { kBoth, kLinux, kWindows };

struct ExitStatusRow {
    Platform holds_on;
    const char* english;
    const char* polish;
};

constexpr ExitStatusRow kExitStatuses[] = {
    {Platform::kBoth, "  27  ESC at the restart prompt\n", "  27  ESC przy pytaniu o restart\n"},
    {Platform::kBoth,
     "  1   a key is needed and there is no console (terminal) to read it from: the\n"
     "      port field without --port, or the restart prompt after a failed pass\n"
     "      (also: the help or the version could not be written)\n",
     "  1   potrzebny klawisz, a nie ma konsoli (terminala): pole portu bez --port\n"
     "      albo pytanie o restart po nieudanym przebiegu (także: nie dało się zapisać\n"
     "      pomocy ani wersji)\n"},
    {Platform::kLinux, "  2   an unknown option, an argument, or a bad --port or --listen value\n",
     "  2   nieznana opcja, argument albo zła wartość --port lub --listen\n"},
    {Platform::kWindows,
     "  2   an unknown option, an argument other than a dropped file's path, or a\n"
     "      bad --port or --listen value\n",
     "  2   nieznana opcja, argument inny niż ścieżka upuszczonego pliku albo zła\n"
     "      wartość --port lub --listen\n"},
    {Platform::kBoth, "  0   --help or --version\n", "  0   --help albo --version\n"},
    {Platform::kLinux,
     "  SIGINT, SIGTERM and SIGHUP end it as signals do (130, 143, 129 in a shell)\n",
     "  SIGINT, SIGTERM i SIGHUP kończą go jak sygnały (w powłoce 130, 143, 129)\n"},
};

#ifdef _WIN32
constexpr Platform kThisPlatform = Platform::kWindows;
#else
constexpr Platform kThisPlatform = Platform::kLinux;
#endif

// A text built in place, cut where it does not fit.
struct Text {
    char bytes[4096];
    int length = 0;
};

void Append(Text& text, const char* part) {
    for (; *part != '\0' && text.length < static_cast<int>(sizeof text.bytes); ++part) {
        text.bytes[text.length++] = *part;
    }
}

void AppendExitStatuses(Text& text, bool english) {
    for (const ExitStatusRow& row : kExitStatuses) {
        if (row.holds_on == Platform::kBoth || row.holds_on == kThisPlatform) {
            Append(text, english ? row.english : row.polish);
        }
    }
    Append(text, "\n");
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
                Append(text, "README.md: ");
                Append(text, program);
                Append(text, "/" SERWER_ECHO_DOCDIR "/README.md\nman serwer-echo\n");
                return;
            }
        }
    }
    Append(text, "README.md: in the source tree / w drzewie źródeł\n");
#endif
}

// Writes the text to a stream: as it is on Linux; on Windows through the console's glyphs, or as
// UTF-8 with CR LF to a file or a pipe. These lines go out before any console is set up.
// Returns 0 when the whole text was written, otherwise the error number of the failed write.
int WriteText(std::FILE* stream, const Text& text) {
    errno = 0;
    WriteUtf8Text(stream, text.bytes, static_cast<std::size_t>(text.length));
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        return errno != 0 ? FailedWriteError() : EIO;
    }
    return 0;
}

// The help or the version on standard output, status 0. Standard output that took it only in
// part (a full disk, a closed pipe) is said on standard error, as every GNU tool does, status 1.
int Answer(const Text& answer) {
    const int error = WriteText(stdout, answer);
    if (error == 0) {
        return 0;
    }
    Text text;
    std::snprintf(text.bytes, sizeof text.bytes,
                  "serwer-echo: write error / błąd zapisu nr [%d]: %s\n", error,
                  std::strerror(error));
    text.length = static_cast<int>(std::strlen(text.bytes));
    WriteText(stderr, text);
    return kWriteError;
}

int AnswerHelp() {
    Text text;
    Append(text, kUsage);
    Append(text, kHelpInEnglish);
    AppendExitStatuses(text, true);
    Append(text, kHelpInPolish);
    AppendExitStatuses(text, false);
    AppendWhereTheReadmeIs(text);
    return Answer(text);
}

int AnswerVersion() {
    Text text;
    Append(text, "serwer-echo " SERWER_ECHO_VERSION "\n");
    return Answer(text);
}

// A usage error, status 2: on standard error the line saying why (English / Polish) and what it
// names, as the shell gave it (between apostrophes when `quoted`, so that an empty value or a
// blank shows), then the usage and where the help is.
int Refuse(const char* why, const char* named, bool quoted) {
    Text text;
    Append(text, "serwer-echo: ");
    Append(text, why);
    Append(text, quoted ? ": '" : ": ");
    Append(text, named);
    Append(text, quoted ? "'\n" : "\n");
    Append(text, kUsage);
    Append(text, "More / Więcej: serwer-echo --help\n");
    WriteText(stderr, text);
    return kUsageError;
}

// Reads `digits` as a decimal number from `lowest` to `highest`, of at most five digits (leading
// zeros allowed), as the port field takes a port.
bool ReadNumber(const char* digits, long lowest, long highest, long& number) {
    long value = 0;
    int count = 0;
    for (; digits[count] != '\0'; ++count) {
        if (count == 5 || digits[count] < '0' || digits[count] > '9') {
            return false;
        }
        value = value * 10 + (digits[count] - '0');
    }
    if (count == 0 || value < lowest || value > highest) {
        return false;
    }
    number = value;
    return true;
}

// The port's digits and Enter, the keys that give the first pass's port field that port.
bool ReadPort(const char* value, CommandLine& command_line) {
    long port = 0;
    if (!ReadNumber(value, 1, 65535, port)) {
        return false;
    }
    const std::size_t length = std::strlen(value);
    std::memcpy(command_line.port_keys, value, length);
    command_line.port_keys[length] = '\r';
    command_line.port_keys[length + 1] = '\0';
    return true;
}

// A dotted IPv4 address: four decimal numbers 0-255 joined by full stops, none with a leading
// zero (which some readers take for octal); kept in host byte order.
bool ReadListenAddress(const char* value, CommandLine& command_line) {
    std::uint32_t address = 0;
    const char* at = value;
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
        address = address << 8 | static_cast<std::uint32_t>(number);
    }
    if (*at != '\0') {
        return false;
    }
    command_line.listen_address = address;
    return true;
}

bool ReadIdleTimeout(const char* value, CommandLine& command_line) {
    long seconds = 0;
    if (!ReadNumber(value, 1, 86400, seconds)) {
        return false;
    }
    command_line.idle_timeout_seconds = static_cast<std::uint32_t>(seconds);
    return true;
}

// getopt_long's codes for the options with no short form.
constexpr int kVersionOption = 256;
constexpr int kIdleTimeoutOption = 257;

// The options that take a value, each given at most once: how its value is read, and the lines
// for a value it does not take and for a second one.
struct ValueOption {
    int code;
    const char* name;
    bool (*read)(const char* value, CommandLine& command_line);
    const char* bad_value;
    const char* given_twice;
};

constexpr ValueOption kValueOptions[] = {
    {'p', "--port", ReadPort, "not a port number 1-65535 / to nie jest numer portu 1-65535",
     "a second port (--port is given once) / drugi numer portu (--port podaje się raz)"},
    {'l', "--listen", ReadListenAddress,
     "not a dotted IPv4 address / to nie jest adres IPv4 w zapisie kropkowym",
     "a second address (--listen is given once) / drugi adres (--listen podaje się raz)"},
    {kIdleTimeoutOption, "--idle-timeout", ReadIdleTimeout,
     "not a number of seconds 1-86400 / to nie jest liczba sekund 1-86400",
     "a second time-out (--idle-timeout is given once) / drugi limit czasu (--idle-timeout "
     "podaje się raz)"},
};
constexpr int kValueOptionCount = sizeof kValueOptions / sizeof kValueOptions[0];

int FindValueOption(int code) {
    for (int i = 0; i < kValueOptionCount; ++i) {
        if (kValueOptions[i].code == code) {
            return i;
        }
    }
    return -1;
}

}  // namespace

// An argument that is no option: a port given without --port is said to be one.
int RefuseArgument(const char* argument) {
    long port = 0;
    return Refuse(ReadNumber(argument, 1, 65535, port)
                      ? "unexpected argument (a port is given with --port) / nieoczekiwany "
                        "argument (port podaje się z --port)"
                      : "unexpected argument / nieoczekiwany argument",
                  argument, false);
}

CommandLine ReadCommandLine(int argc, char** argv) {
    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOption},
        {"port", required_argument, nullptr, 'p'},
        {"listen", required_argument, nullptr, 'l'},
        {"idle-timeout", required_argument, nullptr, kIdleTimeoutOption},
        {nullptr, 0, nullptr, 0},
    };
    CommandLine command_line;
    bool given[kValueOptionCount] = {};
    const char* argument = nullptr;  // the first argument that is no option
    opterr = 0;                      // the errors are the program's own, in both languages
    optind = 1;
    // Read left to right, as GNU tools read them, every argument where it stands ("-": an argument
    // that is no option comes as 1): the first --help or --version answers, and an error before
    // it is refused there. An argument that is no option is refused after them all.
    for (int option; (option = getopt_long(argc, argv, "-:hp:l:", kOptions, nullptr)) != -1;) {
        const int value_option = FindValueOption(option == ':' ? optopt : option);
#ifdef _WIN32
        // /? and -? ask for the help, as every Windows command asks for it; any other /word is an
        // option this program does not know. A dropped file's path is passed over: Explorer
        // starts the program with it.
        if ((option == 1 && std::strcmp(optarg, "/?") == 0) || (option == '?' && optopt == '?')) {
            option = 'h';
        } else if (option == 1 && optarg[0] == '/') {
            command_line.status = Refuse("unknown option / nieznana opcja", optarg, false);
            return command_line;
        } else if (option == 1 && IsDroppedPath(optind - 1)) {
            continue;
        }
#endif
        if (option == 1) {
            argument = argument != nullptr ? argument : optarg;
            continue;
        }
        if (option == 'h') {
            command_line.status = AnswerHelp();
            return command_line;
        }
        if (option == kVersionOption) {
            command_line.status = AnswerVersion();
            return command_line;
        }
        if (option == '?') {
            // An option this program does not know: named as given, a short one by itself.
            const char short_option[3] = {'-', static_cast<char>(optopt), '\0'};
            const char* const named = argv[optind - 1];
            const bool long_one = named[0] == '-' && named[1] == '-';
            command_line.status = Refuse("unknown option / nieznana opcja",
                                         optopt != 0 && !long_one ? short_option : named, false);
            return command_line;
        }
        if (value_option < 0) {
            continue;  // no other code comes
        }
        const ValueOption& read = kValueOptions[value_option];
        if (option == ':') {
            command_line.status =
                Refuse("option needs a value / opcja wymaga wartości", read.name, false);
            return command_line;
        }
        if (given[value_option]) {
            command_line.status = Refuse(read.given_twice, optarg, true);
            return command_line;
        }
        if (!read.read(optarg, command_line)) {
            command_line.status = Refuse(read.bad_value, optarg, true);
            return command_line;
        }
        given[value_option] = true;
    }
    if (argument != nullptr) {
        command_line.status = RefuseArgument(argument);
    }
    return command_line;
}
