// The command line: the options read, their checks and the help text.
//
// One table (kOptions) gives every option: getopt_long's list and short letters are made from it,
// and so are the help's usage lines, its rows of options and the options its usage-error status
// names, so that an option cannot be read without the help showing it.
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

// A text built in place, cut where it does not fit (the help takes less than half of it).
struct Text {
    char bytes[8192];
    int length = 0;
};

void Append(Text& text, const char* part) {
    for (; *part != '\0' && text.length < static_cast<int>(sizeof text.bytes); ++part) {
        text.bytes[text.length++] = *part;
    }
}

// The text as a C string: ended by a zero byte, in place of its last character when it is full.
const char* AsString(Text& text) {
    if (text.length == static_cast<int>(sizeof text.bytes)) {
        --text.length;
    }
    text.bytes[text.length] = '\0';
    return text.bytes;
}

void AppendCharacter(Text& text, char character) {
    const char part[2] = {character, '\0'};
    Append(text, part);
}

// The characters of UTF-8 text up to `end` (or its end), as a console's columns count them.
int CountCharacters(const char* text, const char* end = nullptr) {
    int count = 0;
    for (; *text != '\0' && text != end; ++text) {
        count += (static_cast<unsigned char>(*text) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

void AppendBlanks(Text& text, int count) {
    for (; count > 0; --count) {
        Append(text, " ");
    }
}

// How the values are read (below), each into the command line's result.
bool ReadPort(const char* value, CommandLine& command_line);
bool ReadListenAddress(const char* value, CommandLine& command_line);
bool ReadIdleTimeout(const char* value, CommandLine& command_line);

// getopt_long's codes for the options with no short form.
constexpr int kVersionOption = 256;
constexpr int kIdleTimeoutOption = 257;

// What an option does: answers with the help or the version, or sets a value for the server.
enum class Action { kHelp, kVersion, kValue };

// An option: how it is given, what the help says of it, and for one that takes a value how the
// value is read, given at most once.
struct OptionEntry {
    const char* name;  // the long name: "port" for --port
    char letter;       // the short form: 'p' for -p; '\0' for none
    int code;          // what getopt_long gives for it
    Action action;
    // The help's name for the value in each language ("PORT", "ADRES"); null for none.
    const char* value_english;
    const char* value_polish;
    // The help's description in each language, a further line after each '\n'.
    const char* about_english;
    const char* about_polish;
    bool (*read)(const char* value, CommandLine& command_line);
    const char* bad_value;  // the line for a value it does not take, English / Polish
    // The line for a second value, before the option's name: "a second port" / "drugi numer
    // portu".
    const char* second_english;
    const char* second_polish;
};

constexpr OptionEntry kOptions[] = {
    {"port", 'p', 'p', Action::kValue, "PORT", "PORT",
     "the first pass's port (1-65535), as if typed",
     "port pierwszego przebiegu, 1-65535, jak wpisany w pole", ReadPort,
     "not a port number 1-65535 / to nie jest numer portu 1-65535", "a second port",
     "drugi numer portu"},
    {"listen", 'l', 'l', Action::kValue, "ADDRESS", "ADRES",
     "listen on this dotted IPv4 address of this machine only\n"
     "(such as 127.0.0.1); every local address by default",
     "nasłuchuje tylko na tym adresie IPv4 tego komputera\n"
     "(np. 127.0.0.1); domyślnie na wszystkich",
     ReadListenAddress, "not a dotted IPv4 address / to nie jest adres IPv4 w zapisie kropkowym",
     "a second address", "drugi adres"},
    {"idle-timeout", '\0', kIdleTimeoutOption, Action::kValue, "SECONDS", "SEKUNDY",
     "close a client that neither sends nor takes its echo\n"
     "for that long (1-86400); no time-out by default",
     "zamyka klienta, który tyle czasu nic nie wysyła ani\n"
     "nie odbiera echa (1-86400); domyślnie bez limitu",
     ReadIdleTimeout, "not a number of seconds 1-86400 / to nie jest liczba sekund 1-86400",
     "a second time-out", "drugi limit czasu"},
    {"help", 'h', 'h', Action::kHelp, nullptr, nullptr, "show this help and exit",
     "pokazuje tę pomoc", nullptr, nullptr, nullptr, nullptr},
    {"version", '\0', kVersionOption, Action::kVersion, nullptr, nullptr,
     "show the version and exit", "pokazuje wersję programu", nullptr, nullptr, nullptr, nullptr},
};
constexpr int kOptionCount = sizeof kOptions / sizeof kOptions[0];

const OptionEntry* FindOption(int code) {
    for (const OptionEntry& entry : kOptions) {
        if (code != 0 && entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

// "--port", or "-p" for the short form.
void AppendOptionName(Text& text, const OptionEntry& entry, bool short_form) {
    if (short_form && entry.letter != '\0') {
        Append(text, "-");
        AppendCharacter(text, entry.letter);
    } else {
        Append(text, "--");
        Append(text, entry.name);
    }
}

// The options with a value (or those without), named in the help's words: "--port, --listen or
// --idle-timeout".
void AppendOptionList(Text& text, bool with_value, const char* last_joint) {
    int count = 0;
    for (const OptionEntry& entry : kOptions) {
        count += (entry.value_english != nullptr) == with_value ? 1 : 0;
    }
    int named = 0;
    for (const OptionEntry& entry : kOptions) {
        if ((entry.value_english != nullptr) != with_value) {
            continue;
        }
        if (named > 0) {
            Append(text, named == count - 1 ? last_joint : ", ");
        }
        AppendOptionName(text, entry, false);
        ++named;
    }
}

// The help and the usage, as text in UTF-8. The usage names the help's options in both languages,
// then each language has a block of its own; the exit statuses follow each block, from their table.
#ifdef _WIN32
constexpr char kHelpOnWindows[] = "/? | -? | ";
#else
constexpr char kHelpOnWindows[] = "";
#endif

// One usage line's command for the server, "serwer-echo [-p PORT] [-l ADDRESS] ...", and one for
// the answers, "serwer-echo -h | --help | --version", the second under the first's name.
void AppendUsageIn(Text& text, const char* heading, bool english) {
    Append(text, heading);
    Append(text, "serwer-echo");
    for (const OptionEntry& entry : kOptions) {
        if (entry.value_english != nullptr) {
            Append(text, " [");
            AppendOptionName(text, entry, true);
            Append(text, " ");
            Append(text, english ? entry.value_english : entry.value_polish);
            Append(text, "]");
        }
    }
    Append(text, "\n");
    AppendBlanks(text, CountCharacters(heading));
    Append(text, "serwer-echo ");
    Append(text, kHelpOnWindows);
    const char* joint = "";
    for (const OptionEntry& entry : kOptions) {
        if (entry.value_english != nullptr) {
            continue;
        }
        if (entry.letter != '\0') {
            Append(text, joint);
            AppendOptionName(text, entry, true);
            joint = " | ";
        }
        Append(text, joint);
        AppendOptionName(text, entry, false);
        joint = " | ";
    }
    Append(text, "\n");
}

void AppendUsage(Text& text) {
    AppendUsageIn(text, "Usage: ", true);
    AppendUsageIn(text, "Wywołanie: ", false);
}

// The help's rows of options: the names at column 2, the description at column 25 (on a row of
// its own when the names reach it), its further lines under it.
constexpr int kAboutColumn = 25;

void AppendOptionRows(Text& text, bool english) {
    for (const OptionEntry& entry : kOptions) {
        const int start = text.length;
        Append(text, entry.letter != '\0' ? "  " : "      ");
        if (entry.letter != '\0') {
            AppendOptionName(text, entry, true);
            Append(text, ", ");
        }
        AppendOptionName(text, entry, false);
        if (entry.value_english != nullptr) {
            Append(text, "=");
            Append(text, english ? entry.value_english : entry.value_polish);
        }
        const int names = CountCharacters(text.bytes + start, text.bytes + text.length);
        if (names <= kAboutColumn - 2) {
            AppendBlanks(text, kAboutColumn - names);
        } else {
            Append(text, "\n");
            AppendBlanks(text, kAboutColumn);
        }
        for (const char* about = english ? entry.about_english : entry.about_polish; *about != '\0';
             ++about) {
            AppendCharacter(text, *about);
            if (*about == '\n') {
                AppendBlanks(text, kAboutColumn);
            }
        }
        Append(text, "\n");
    }
}

constexpr char kAboutInEnglish[] =
    "\n"
    "A single-threaded TCP echo server with a live, time-stamped, coloured log in\n"
    "this console. It asks for a port (or takes it from --port), listens on every\n"
    "local IPv4 address at that port (or on the --listen address) and sends every\n"
    "client's bytes straight back, one client at a time. With --port it needs no\n"
    "terminal: the log rows go to standard output, and a script, a service or a CI\n"
    "job can run it.\n"
    "\n"
    "Options:\n";

constexpr char kKeysInEnglish[] =
    "\n"
    "Keys, and how to leave at each step:\n"
    "  port field       digits and Backspace; Enter ends the field. It has no way out\n"
    "                   of its own: type 0 and Enter, then ESC at the restart prompt\n"
    "  while serving    no key is read; Ctrl+C ends the program\n"
    "  restart prompt   ESC quits, any other key starts a new pass\n"
    "\n"
    "Exit status:\n";

constexpr char kAboutInPolish[] =
    "Jednowątkowy serwer TCP ECHO z kolorowym dziennikiem zdarzeń na konsoli. Pyta o\n"
    "numer portu (albo bierze go z --port), nasłuchuje na nim na wszystkich lokalnych\n"
    "adresach IPv4 (albo na adresie z --listen) i odsyła klientowi wszystko, co ten\n"
    "przyśle, obsługując klientów po jednym. Z --port nie potrzebuje terminala:\n"
    "wiersze dziennika idą na standardowe wyjście.\n"
    "\n"
    "Opcje:\n";

constexpr char kKeysInPolish[] =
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
    const char* english;  // null: the usage error's row, made from the table of options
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
    {Platform::kBoth, nullptr, nullptr},
    {Platform::kBoth, "  0   --help or --version\n", "  0   --help albo --version\n"},
    {Platform::kLinux,
     "  SIGINT, SIGTERM and SIGHUP end it as signals do (130, 143, 129 in a shell)\n",
     "  SIGINT, SIGTERM i SIGHUP kończą go jak sygnały (w powłoce 130, 143, 129)\n"},
};

#ifdef _WIN32
constexpr Platform kThisPlatform = Platform::kWindows;
constexpr char kArgumentEnglish[] = "an argument other than a dropped file's path alone";
constexpr char kArgumentPolish[] = "argument inny niż sama ścieżka upuszczonego pliku";
#else
constexpr Platform kThisPlatform = Platform::kLinux;
constexpr char kArgumentEnglish[] = "an argument";
constexpr char kArgumentPolish[] = "argument";
#endif

// A status's row: the status and its text (`lead`, "  2   "), then the words, on rows of at most
// 79 columns, each further row indented under the first row's text.
constexpr int kRowWidth = 79;

void AppendStatusRow(Text& text, const char* lead, const char* words) {
    Append(text, lead);
    const int indent = CountCharacters(lead);
    int column = indent;
    while (*words != '\0') {
        const char* word_end = std::strchr(words, ' ');
        word_end = word_end != nullptr ? word_end : words + std::strlen(words);
        const int width = CountCharacters(words, word_end);
        if (column > indent && column + 1 + width > kRowWidth) {
            Append(text, "\n");
            AppendBlanks(text, indent);
            column = indent;
        } else if (column > indent) {
            Append(text, " ");
            ++column;
        }
        for (; words != word_end; ++words) {
            AppendCharacter(text, *words);
        }
        column += width;
        words += *words == ' ' ? 1 : 0;
    }
    Append(text, "\n");
}

// The usage error's row: every kind of argument it refuses, every option named.
void AppendUsageErrorRow(Text& text, bool english) {
    Text words;
    Append(words, english ? "an unknown option, " : "nieznana opcja, ");
    Append(words, english ? kArgumentEnglish : kArgumentPolish);
    Append(words, english ? ", a value given to " : ", wartość przy ");
    AppendOptionList(words, false, english ? " or " : " lub ");
    Append(words, english ? ", or a missing, bad or second value of "
                          : " albo brakująca, zła lub druga wartość ");
    AppendOptionList(words, true, english ? " or " : " lub ");
    AppendStatusRow(text, "  2   ", AsString(words));
}

void AppendExitStatuses(Text& text, bool english) {
    for (const ExitStatusRow& row : kExitStatuses) {
        if (row.holds_on == Platform::kBoth || row.holds_on == kThisPlatform) {
            if (row.english == nullptr) {
                AppendUsageErrorRow(text, english);
            } else {
                Append(text, english ? row.english : row.polish);
            }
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
    AppendUsage(text);
    Append(text, kAboutInEnglish);
    AppendOptionRows(text, true);
    Append(text, kKeysInEnglish);
    AppendExitStatuses(text, true);
    Append(text, kAboutInPolish);
    AppendOptionRows(text, false);
    Append(text, kKeysInPolish);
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
    AppendUsage(text);
    Append(text, "More / Więcej: serwer-echo --help\n");
    WriteText(stderr, text);
    return kUsageError;
}

// An option by the name it was given with, as GNU tools name it: a short one as typed ("-p"), a
// long one by its whole name ("--port", also for "--po").
int RefuseOption(const char* why, const OptionEntry& entry, bool short_form) {
    Text name;
    AppendOptionName(name, entry, short_form);
    return Refuse(why, AsString(name), false);
}

// A second value: "a second port (-p is given once) / drugi numer portu (-p podaje się raz)",
// the option named as it was given the second time.
int RefuseSecondValue(const OptionEntry& entry, bool short_form, const char* value) {
    Text name;
    AppendOptionName(name, entry, short_form);
    const char* const named = AsString(name);
    Text why;
    Append(why, entry.second_english);
    Append(why, " (");
    Append(why, named);
    Append(why, " is given once) / ");
    Append(why, entry.second_polish);
    Append(why, " (");
    Append(why, named);
    Append(why, " podaje się raz)");
    return Refuse(AsString(why), value, true);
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

// An argument that is no option, the first one, `index` as argv counts them: a port given
// without --port is said to be one; on Windows, a dropped file's path that is not alone too.
int RefuseArgument(char** argv, int index) {
    const char* const argument = argv[index];
    long port = 0;
    const char* why = "unexpected argument / nieoczekiwany argument";
    if (ReadNumber(argument, 1, 65535, port)) {
        why =
            "unexpected argument (a port is given with --port) / nieoczekiwany argument (port "
            "podaje się z --port)";
    }
#ifdef _WIN32
    if (IsDroppedPath(index)) {
        why =
            "unexpected argument (a dropped file's path is passed over only alone) / "
            "nieoczekiwany argument (pomijana jest tylko sama ścieżka upuszczonego pliku)";
    }
#endif
    return Refuse(why, argument, false);
}

// getopt_long's list of long options and its string of short ones ("-:hp:l:": every argument
// where it stands, a missing value as ':'), from the table.
struct GetoptTables {
    option long_options[kOptionCount + 1] = {};
    char short_options[3 + 2 * kOptionCount] = {};
};

GetoptTables MakeGetoptTables() {
    GetoptTables tables;
    int length = 0;
    tables.short_options[length++] = '-';
    tables.short_options[length++] = ':';
    for (int i = 0; i < kOptionCount; ++i) {
        const OptionEntry& entry = kOptions[i];
        const int argument = entry.value_english != nullptr ? required_argument : no_argument;
        tables.long_options[i] = {entry.name, argument, nullptr, entry.code};
        if (entry.letter != '\0') {
            tables.short_options[length++] = entry.letter;
            if (argument == required_argument) {
                tables.short_options[length++] = ':';
            }
        }
    }
    return tables;
}

}  // namespace

CommandLine ReadCommandLine(int argc, char** argv) {
    const GetoptTables tables = MakeGetoptTables();
    CommandLine command_line;
    bool given[kOptionCount] = {};
    int first_argument = 0;  // argv's index of the first argument that is no option; 0: none
    opterr = 0;              // the errors are the program's own, in both languages
    optind = 1;
    // Read left to right, as GNU tools read them, every argument where it stands ("-": an argument
    // that is no option comes as 1): the first --help or --version answers, and an error before
    // it is refused there. An argument that is no option is refused after them all.
    for (;;) {
        int long_index = -1;  // set by getopt_long for a long option it has read whole
        int option =
            getopt_long(argc, argv, tables.short_options, tables.long_options, &long_index);
        if (option == -1) {
            break;
        }
#ifdef _WIN32
        // /? and -? ask for the help, as every Windows command asks for it; any other /word is an
        // option this program does not know. What Explorer starts the program with for one file
        // dropped on it, its path alone, is passed over; any other argument is refused.
        if ((option == 1 && std::strcmp(optarg, "/?") == 0) || (option == '?' && optopt == '?')) {
            option = 'h';
        } else if (option == 1 && optarg[0] == '/') {
            command_line.status = Refuse("unknown option / nieznana opcja", optarg, false);
            return command_line;
        } else if (option == 1 && argc == 2 && IsDroppedPath(optind - 1)) {
            continue;
        }
#endif
        if (option == 1) {
            first_argument = first_argument != 0 ? first_argument : optind - 1;
            continue;
        }
        // The element just read: a long option begins with "--" ("--port", "--help=foo").
        const char* const element = argv[optind - 1];
        const bool long_form = element[0] == '-' && element[1] == '-';
        const OptionEntry* const entry =
            FindOption(option == '?' || option == ':' ? optopt : option);
        if (entry != nullptr && entry->action == Action::kHelp && option != '?' && option != ':') {
            command_line.status = AnswerHelp();
            return command_line;
        }
        if (entry != nullptr && entry->action == Action::kVersion && option != '?' &&
            option != ':') {
            command_line.status = AnswerVersion();
            return command_line;
        }
        if (entry != nullptr && entry->value_english == nullptr && long_form) {
            // "--help=foo": glibc gives '?', mingw-w64's getopt ':', both with the option's code.
            command_line.status =
                RefuseOption("option takes no value / opcja nie przyjmuje wartości", *entry, false);
            return command_line;
        }
        if (entry != nullptr && option == ':') {
            command_line.status =
                RefuseOption("option needs a value / opcja wymaga wartości", *entry, !long_form);
            return command_line;
        }
        if (entry == nullptr || option == '?') {
            // An option this program does not know: named as given, a short one by itself.
            const char short_option[3] = {'-', static_cast<char>(optopt), '\0'};
            command_line.status = Refuse("unknown option / nieznana opcja",
                                         optopt != 0 && !long_form ? short_option : element, false);
            return command_line;
        }
        const int row = static_cast<int>(entry - kOptions);
        if (given[row]) {
            command_line.status = RefuseSecondValue(*entry, long_index < 0, optarg);
            return command_line;
        }
        if (!entry->read(optarg, command_line)) {
            command_line.status = Refuse(entry->bad_value, optarg, true);
            return command_line;
        }
        given[row] = true;
    }
    // "--" ends the options; what follows it is an argument like any other.
    first_argument = first_argument != 0 ? first_argument : (optind < argc ? optind : 0);
    if (first_argument != 0) {
        command_line.status = RefuseArgument(argv, first_argument);
    }
    return command_line;
}
