// The command line: --help and --version on standard output, anything else the usage on standard
// error with the exit status 2. None of them starts the server or needs a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/files.h"
#include "support/tcp_client.h"

extern char** environ;

namespace {

struct Outcome {
    int status = -1;  // exit status, 128 + signal when killed, -1 when it did not end in time
    std::string out;
    std::string err;
};

// Runs the program with the arguments in a session of its own (no terminal), standard input from
// /dev/null and both outputs read through pipes (standard output to `stdout_path` instead, when
// given), for at most 10 seconds.
Outcome RunProgramAt(const std::string& program, const std::vector<std::string>& arguments,
                     const char* stdout_path = nullptr) {
    Outcome outcome;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdout_path != nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path, O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    std::vector<char*> argv;
    std::string program_copy = program;
    argv.push_back(program_copy.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        ADD_FAILURE() << "cannot start " << program;
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd ends[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* texts[2] = {&outcome.out, &outcome.err};
    int open_ends = 2;
    for (int step = 0; step < 100'000 && open_ends > 0; ++step) {
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        if (poll(ends, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(ends[i].fd);
                ends[i].fd = -1;
                --open_ends;
            }
        }
    }
    for (pollfd& end : ends) {
        if (end.fd >= 0) {
            close(end.fd);
        }
    }
    if (open_ends > 0) {
        kill(pid, SIGKILL);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    if (open_ends == 0) {
        outcome.status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
    return outcome;
}

Outcome RunProgram(const std::vector<std::string>& arguments, const char* stdout_path = nullptr) {
    return RunProgramAt(SERWER_ECHO_PROGRAM, arguments, stdout_path);
}

const std::string kUsage =
    "Usage: serwer-echo [-p PORT] [-l ADDRESS] [--idle-timeout SECONDS]\n"
    "       serwer-echo -h | --help | --version\n"
    "Wywo\u0142anie: serwer-echo [-p PORT] [-l ADRES] [--idle-timeout SEKUNDY]\n"
    "           serwer-echo -h | --help | --version\n";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Valid UTF-8 with no ESC and no C1 control: plain text for a shell, a pager or a pipe.
bool IsPlainUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == 0x1B) {
            return false;
        }
        const size_t length = lead < 0x80                   ? 1
                              : lead >= 0xC2 && lead < 0xE0 ? 2
                              : lead >= 0xE0 && lead < 0xF0 ? 3
                                                            : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        if (lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            return false;  // U+0080-U+009F
        }
        i += length;
    }
    return true;
}

// A run refused as a usage error: the arguments, and the line that says why.
struct UsageErrorRow {
    std::vector<std::string> arguments;
    std::string line;
};

// Each row's run is a usage error before anything is shown: nothing on standard output; its line,
// the usage and where the help is on standard error; status 2.
void ExpectUsageErrors(const std::vector<UsageErrorRow>& rows) {
    for (const UsageErrorRow& row : rows) {
        SCOPED_TRACE(testing_support::QuotedArguments(row.arguments));
        const Outcome run = RunProgram(row.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, row.line + "\n" + kUsage + "More / Wi\u0119cej: serwer-echo --help\n");
    }
}

TEST(CommandLine, HelpShowsUsageKeysAndExitStatusesInEnglishAndPolish) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const Outcome run = RunProgram({option});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out.starts_with(kUsage)) << run.out;
        for (const char* part : {
                 "Wywo\u0142anie: serwer-echo [-p PORT] [-l ADRES] [--idle-timeout SEKUNDY]\n",
                 "TCP echo server",
                 "  -p, --port=PORT ",
                 "  -l, --listen=ADDRESS ",
                 "  -p, --port=PORT        port pierwszego przebiegu",
                 "  -l, --listen=ADRES ",
                 "ESC quits, any other key starts a new pass",
                 "Ctrl+C ends the program",
                 "type 0 and Enter, then ESC at the restart prompt",
                 "wpisz 0 i Enter, potem ESC przy pytaniu o restart",
                 "  27  ESC at the restart prompt\n",
                 "  1   a key is needed and there is no console (terminal) to read it from",
                 "the restart prompt after a failed pass",
                 "  2   an unknown option, an argument, a value given to --help or --version, or\n"
                 "      a missing, bad or second value of --port, --listen or --idle-timeout\n",
                 "ESC ko\u0144czy program, inny klawisz zaczyna nowy przebieg",
                 "Kod wyj\u015bcia:\n",
                 "  1   potrzebny klawisz, a nie ma konsoli (terminala)",
                 "README.md: in the source tree",
             }) {
            EXPECT_TRUE(Contains(run.out, part)) << "missing: " << part << "\n" << run.out;
        }
        EXPECT_TRUE(IsPlainUtf8(run.out)) << run.out;
    }
}

// The help, byte for byte, as tests/program/expected/help.txt holds it (for a program run from its
// build folder).
TEST(CommandLine, HelpIsTheExpectedText) {
    const Outcome run = RunProgram({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, testing_support::ReadWholeFile(SERWER_ECHO_SOURCE_DIR
                                                      "/tests/program/expected/help.txt"));
}

TEST(CommandLine, VersionIsTheProjectVersion) {
    const Outcome run = RunProgram({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("serwer-echo ") + SERWER_ECHO_EXPECTED_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

// As any GNU tool: an answer that cannot be written (a full disk) is an error, said on standard
// error, with the status 1.
TEST(CommandLine, AnAnswerThatCannotBeWrittenEndsWithStatusOne) {
    for (const char* option : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(option);
        const Outcome run = RunProgram({option}, "/dev/full");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(
            run.err,
            "serwer-echo: write error / b\u0142\u0105d zapisu nr [28]: No space left on device\n");
    }
}

TEST(CommandLine, AnythingElseGivesTheUsageOnStandardErrorAndStatusTwo) {
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"}, {"-x"}, {"7777"}, {"extra", "--port", "7777"}, {""},
    };
    for (const std::vector<std::string>& arguments : rows) {
        SCOPED_TRACE(testing_support::QuotedArguments(arguments));
        const Outcome run = RunProgram(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(Contains(run.err, kUsage)) << run.err;
        EXPECT_FALSE(Contains(run.err, "Kod wyj")) << "the usage, not the whole help";
    }
    const Outcome run = RunProgram({"--bogus"});
    EXPECT_TRUE(run.err.starts_with("serwer-echo: unknown option / nieznana opcja: --bogus\n"))
        << run.err;
    // A port given as an argument is not called an option; the line says how a port is given.
    const Outcome port = RunProgram({"20900"});
    EXPECT_TRUE(port.err.starts_with(
        "serwer-echo: unexpected argument (a port is given with --port) / nieoczekiwany argument "
        "(port podaje si\u0119 z --port): 20900\n"))
        << port.err;
    const Outcome other = RunProgram({"plik.txt"});
    EXPECT_TRUE(other.err.starts_with(
        "serwer-echo: unexpected argument / nieoczekiwany argument: plik.txt\n"))
        << other.err;
}

// Options are read left to right, as GNU tools read them: the first --help or --version answers
// with status 0 whatever follows it, an error before it is refused where it stands, and an
// argument that is no option does not keep the answer back.
TEST(CommandLine, OptionsAreReadLeftToRight) {
    const std::string help = kUsage + "\nA single-threaded TCP echo server";
    const std::string version = std::string("serwer-echo ") + SERWER_ECHO_EXPECTED_VERSION + "\n";
    const std::string port_line =
        "serwer-echo: not a port number 1-65535 / to nie jest numer portu 1-65535: ";
    const std::string unknown_line = "serwer-echo: unknown option / nieznana opcja: ";
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string begins;  // how standard output (status 0) or standard error begins
    };
    const std::vector<Row> rows = {
        {{"--port", "7777", "--help"}, 0, help},
        {{"--help", "--port", "7777"}, 0, help},
        {{"7777", "--help"}, 0, help},
        {{"--help", "--version"}, 0, help},
        {{"--version", "--help"}, 0, version},
        {{"--version", "extra"}, 0, version},
        {{"--help", "--port", "0"}, 0, help},
        {{"--port", "65535", "--version"}, 0, version},
        {{"--port", "1", "--version"}, 0, version},
        {{"--idle-timeout", "86400", "--version"}, 0, version},
        {{"--port", "--help"}, 2, port_line + "'--help'\n"},
        {{"--port", "0", "--help"}, 2, port_line + "'0'\n"},
        {{"--port", "65536", "--version"}, 2, port_line + "'65536'\n"},
        {{"--bogus", "--help"}, 2, unknown_line + "--bogus\n"},
        {{"-x", "-y"}, 2, unknown_line + "-x\n"},
        {{"-x", "--help"}, 2, unknown_line + "-x\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing_support::QuotedArguments(row.arguments));
        const Outcome run = RunProgram(row.arguments);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_TRUE((row.status == 0 ? run.out : run.err).starts_with(row.begins))
            << run.out << run.err;
        EXPECT_EQ(row.status == 0 ? run.err : run.out, "");
    }
}

// Every value the port field would not take as a port, and every address that is not dotted
// IPv4: a usage error before anything is shown, its line naming the value, the usage, status 2.
TEST(CommandLine, BadPortAndAddressValuesAreUsageErrors) {
    const std::string port_line =
        "serwer-echo: not a port number 1-65535 / to nie jest numer portu 1-65535: ";
    const std::string address_line =
        "serwer-echo: not a dotted IPv4 address / to nie jest adres IPv4 w zapisie kropkowym: ";
    const std::string no_value = "serwer-echo: option needs a value / opcja wymaga warto\u015bci: ";
    const std::vector<UsageErrorRow> rows = {
        {{"--port"}, no_value + "--port"},
        {{"-p"}, no_value + "-p"},
        {{"--po"}, no_value + "--port"},
        {{"--port="}, port_line + "''"},
        {{"-p", ""}, port_line + "''"},
        {{"--port", "0"}, port_line + "'0'"},
        {{"--port=65536"}, port_line + "'65536'"},
        {{"-p", "99999"}, port_line + "'99999'"},
        {{"-p123456"}, port_line + "'123456'"},
        {{"--port", "000080"}, port_line + "'000080'"},
        {{"--port", "12a"}, port_line + "'12a'"},
        {{"--port", "-5"}, port_line + "'-5'"},
        {{"--port", "+5"}, port_line + "'+5'"},
        {{"--port", " 80"}, port_line + "' 80'"},
        {{"--port", "80 "}, port_line + "'80 '"},
        {{"-p", "80", "--port", "81"},
         "serwer-echo: a second port (--port is given once) / drugi numer portu (--port podaje "
         "si\u0119 raz): '81'"},
        {{"--port", "80", "-p", "81"},
         "serwer-echo: a second port (-p is given once) / drugi numer portu (-p podaje "
         "si\u0119 raz): '81'"},
        {{"--listen"}, no_value + "--listen"},
        {{"-l"}, no_value + "-l"},
        {{"--listen="}, address_line + "''"},
        {{"-l", "999.1.1.1"}, address_line + "'999.1.1.1'"},
        {{"--listen", "localhost"}, address_line + "'localhost'"},
        {{"--listen", "::1"}, address_line + "'::1'"},
        {{"--listen", "127.0.0"}, address_line + "'127.0.0'"},
        {{"--listen", "127.0.0.1.1"}, address_line + "'127.0.0.1.1'"},
        {{"--listen", "127.0.0.01"}, address_line + "'127.0.0.01'"},
        {{"--listen", "127.0.0.1 "}, address_line + "'127.0.0.1 '"},
        {{"-l", "127.0.0.1", "-l", "127.0.0.2"},
         "serwer-echo: a second address (-l is given once) / drugi adres (-l podaje "
         "si\u0119 raz): '127.0.0.2'"},
        {{"-l", "127.0.0.1", "--listen=127.0.0.2"},
         "serwer-echo: a second address (--listen is given once) / drugi adres (--listen podaje "
         "si\u0119 raz): '127.0.0.2'"},
    };
    ExpectUsageErrors(rows);
}

// "--" ends the options, as in every GNU tool: an argument after it is an argument like any other,
// a usage error naming it (the first one), status 2; "--" alone changes nothing. A port held by
// the test keeps a server that would start anyway from serving.
TEST(CommandLine, ArgumentsAfterTheEndOfTheOptionsAreUsageErrors) {
    const testing_support::HeldPort held;
    ASSERT_TRUE(held.listening());
    const std::string port = std::to_string(held.port());
    const std::string port_argument =
        "serwer-echo: unexpected argument (a port is given with --port) / nieoczekiwany argument "
        "(port podaje si\u0119 z --port): ";
    const std::string argument = "serwer-echo: unexpected argument / nieoczekiwany argument: ";
    const std::vector<UsageErrorRow> rows = {
        {{"--", "7777"}, port_argument + "7777"},
        {{"--listen", "127.0.0.1", "--port", port, "--", "7777", "extra", "words"},
         port_argument + "7777"},
        {{"--", "--help"}, argument + "--help"},
        {{"--", "-p", "7777"}, argument + "-p"},
        {{"--", ""}, argument},
        {{"extra", "--", "7777"}, argument + "extra"},
    };
    ExpectUsageErrors(rows);
    // "--" alone: the server starts, and with no terminal for the port field it ends with 1.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--"}, std::vector<std::string>{"--port", port, "--"}}) {
        SCOPED_TRACE(testing_support::QuotedArguments(arguments));
        const Outcome run = RunProgram(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(Contains(run.err, kUsage)) << run.err;
    }
}

// As GNU getopt says "option '--help' doesn't allow an argument": a value given to an option
// that takes none is a usage error naming the option by its whole name.
TEST(CommandLine, AValueForAnOptionThatTakesNoneIsAUsageError) {
    const std::string line =
        "serwer-echo: option takes no value / opcja nie przyjmuje warto\u015bci: ";
    const std::vector<UsageErrorRow> rows = {
        {{"--help=foo"}, line + "--help"},
        {{"--hel=foo"}, line + "--help"},
        {{"--help="}, line + "--help"},
        {{"--version=1.0.0"}, line + "--version"},
        {{"--port", "7777", "--version=x", "--help"}, line + "--version"},
    };
    ExpectUsageErrors(rows);
}

// The help's parts, as lines: the usage (its first four lines), each language's rows of options
// and its rows of exit statuses.
struct HelpParts {
    std::vector<std::string> usage;
    std::vector<std::string> options[2];   // English, Polish
    std::vector<std::string> statuses[2];  // English, Polish
};

HelpParts SplitHelp(const std::string& help) {
    HelpParts parts;
    std::vector<std::string>* into = &parts.usage;
    std::size_t start = 0;
    for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = help.substr(start, end - start);
        if (line == "Options:" || line == "Opcje:") {
            into = &parts.options[line == "Opcje:" ? 1 : 0];
        } else if (line == "Exit status:" || line == "Kod wyj\u015bcia:") {
            into = &parts.statuses[line == "Exit status:" ? 0 : 1];
        } else if (line.empty() || !line.starts_with(" ")) {
            into = parts.usage.size() < 4 && into == &parts.usage ? into : nullptr;
        }
        if (into != nullptr && !line.empty() && !line.ends_with(":")) {
            into->push_back(line);
        }
    }
    return parts;
}

// The options named in a text, as they are written there: "-p", "--idle-timeout" (a man page's
// "\-" read as "-").
std::vector<std::string> OptionsNamedIn(std::string text) {
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) {
        text.erase(at, 1);
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool starts =
            text[at] == '-' &&
            (at == 0 || std::string(" [|,(").find(text[at - 1]) != std::string::npos);
        if (!starts) {
            continue;
        }
        std::size_t end = at + 1;
        end += end < text.size() && text[end] == '-' ? 1 : 0;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                     (text[end] == '-' && end > at + 2))) {
            ++end;
        }
        if (end > at + 1 && text[end - 1] != '-') {
            names.push_back(text.substr(at, end - at));
        }
        at = end;
    }
    return names;
}

// The names of a row of options: what stands before the description, "-p, --port=PORT".
std::string NamesOfRow(const std::string& row, std::size_t from) {
    const std::size_t names = row.find_first_not_of(' ', from);
    if (names == std::string::npos) {
        return "";
    }
    const std::size_t end = row.find("  ", names);
    return row.substr(names, end == std::string::npos ? std::string::npos : end - names);
}

// The help's options, from its English rows: every name, and each short name's long one.
struct HelpOptions {
    std::set<std::string> names;                 // "-p", "--port", ...
    std::set<std::string> long_names;            // "--port", ...
    std::set<std::string> with_value;            // "--port", ... (written "--port=PORT")
    std::map<std::string, std::string> long_of;  // "-p" -> "--port", "--port" -> "--port"
};

HelpOptions OptionsOfTheHelp(const HelpParts& parts) {
    HelpOptions options;
    for (const std::string& row : parts.options[0]) {
        const std::string names = NamesOfRow(row, 0);
        if (!names.starts_with("-")) {
            continue;  // a further line of a description
        }
        std::string long_name;
        for (const std::string& name : OptionsNamedIn(names)) {
            options.names.insert(name);
            long_name = name.starts_with("--") ? name : long_name;
        }
        for (const std::string& name : OptionsNamedIn(names)) {
            options.long_of[name] = long_name;
        }
        options.long_names.insert(long_name);
        if (names.find('=') != std::string::npos) {
            options.with_value.insert(long_name);
        }
    }
    return options;
}

// The long names of the options a text names, a short one by the help's long name for it ("?" for
// one the help does not have).
std::set<std::string> LongNamesIn(const std::string& text, const HelpOptions& help) {
    std::set<std::string> long_names;
    for (const std::string& name : OptionsNamedIn(text)) {
        const auto found = help.long_of.find(name);
        long_names.insert(found != help.long_of.end() ? found->second : "? " + name);
    }
    return long_names;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The help names every option it has rows for in its usage lines, in both languages, and in the
// row of the usage error's status 2 every option that takes a value (a missing, bad or second
// one) and every option that takes none (a value given to it); and it has a row for each exit
// status.
TEST(CommandLine, TheHelpNamesEveryOptionInItsUsageAndItsUsageErrorRow) {
    const Outcome run = RunProgram({"--help"});
    ASSERT_EQ(run.status, 0);
    const HelpParts parts = SplitHelp(run.out);
    const HelpOptions help = OptionsOfTheHelp(parts);
    ASSERT_EQ(parts.usage.size(), 4U) << run.out;
    ASSERT_TRUE(help.long_names.contains("--port")) << run.out;
    ASSERT_TRUE(help.with_value.contains("--idle-timeout")) << run.out;
    for (const int language : {0, 1}) {
        SCOPED_TRACE(language == 0 ? "English" : "Polish");
        const std::string usage = parts.usage[2 * language] + "\n" + parts.usage[2 * language + 1];
        EXPECT_EQ(LongNamesIn(usage, help), help.long_names) << usage;
        // Its rows of options name the same options as the English ones.
        std::set<std::string> rows;
        for (const std::string& row : parts.options[language]) {
            for (const std::string& name : OptionsNamedIn(NamesOfRow(row, 0))) {
                rows.insert(name);
            }
        }
        EXPECT_EQ(rows, help.names);
        // Status 2's row and the rows under it.
        std::string usage_error;
        for (const std::string& row : parts.statuses[language]) {
            if (row.starts_with("  2   ") || (!usage_error.empty() && row.starts_with("      "))) {
                usage_error += row + "\n";
            } else if (!usage_error.empty()) {
                break;
            }
        }
        EXPECT_EQ(LongNamesIn(usage_error, help), help.long_names) << usage_error;
        for (const char* status : {"  27  ", "  1   ", "  2   ", "  0   "}) {
            EXPECT_TRUE(Contains(Joined(parts.statuses[language]), std::string("\n") + status) ||
                        Joined(parts.statuses[language]).starts_with(status))
                << "no row for status" << status << "\n"
                << Joined(parts.statuses[language]);
        }
    }
}

// Whatever option the program takes is in the help. Each short option -a ... -9 is tried, and the
// long ones by their first letter (--a ... --z, as getopt_long takes a unique beginning): what is
// neither unknown nor refused as such answers or asks for a value, and the help must have it.
TEST(CommandLine, EveryOptionTheProgramTakesIsInTheHelp) {
    const Outcome run = RunProgram({"--help"});
    ASSERT_EQ(run.status, 0);
    const HelpOptions help = OptionsOfTheHelp(SplitHelp(run.out));
    const std::string version = std::string("serwer-echo ") + SERWER_ECHO_EXPECTED_VERSION + "\n";
    const std::string unknown = "serwer-echo: unknown option / nieznana opcja: ";
    const std::string no_value = "serwer-echo: option needs a value / opcja wymaga warto\u015bci: ";
    std::vector<std::string> tries;
    for (const char* letters :
         {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789"}) {
        for (const char* letter = letters; *letter != '\0'; ++letter) {
            tries.push_back(std::string("-") + *letter);
            if (std::islower(static_cast<unsigned char>(*letter))) {
                tries.push_back(std::string("--") + *letter);
            }
        }
    }
    int taken = 0;
    for (const std::string& option : tries) {
        SCOPED_TRACE(option);
        const Outcome tried = RunProgram({option});
        ASSERT_NE(tried.status, -1) << "it did not end";
        if (tried.err.starts_with(unknown + option + "\n")) {
            continue;
        }
        ++taken;
        // What it was taken for: the help, the version, or an option that needs a value, named.
        std::string named;
        if (tried.status == 0 && tried.out == run.out) {
            named = "--help";
        } else if (tried.status == 0 && tried.out == version) {
            named = "--version";
        } else if (tried.err.starts_with(no_value)) {
            named = tried.err.substr(no_value.size(), tried.err.find('\n') - no_value.size());
        }
        ASSERT_FALSE(named.empty()) << tried.out << tried.err;
        EXPECT_TRUE(help.long_of.contains(named)) << named << " is not in the help\n" << run.out;
        if (!option.starts_with("--")) {
            EXPECT_TRUE(help.names.contains(option)) << option << " is not in the help";
        }
    }
    EXPECT_GE(taken, static_cast<int>(help.names.size()));
}

// The help, the man page (its SYNOPSIS and the entries of its OPTIONS) and the README's list of
// options name the same options, with the same short names.
TEST(CommandLine, TheHelpTheManPageAndTheReadmeNameTheSameOptions) {
    const Outcome run = RunProgram({"--help"});
    ASSERT_EQ(run.status, 0);
    const HelpOptions help = OptionsOfTheHelp(SplitHelp(run.out));
    ASSERT_FALSE(help.names.empty()) << run.out;
    const std::string man =
        testing_support::ReadWholeFile(SERWER_ECHO_SOURCE_DIR "/doc/serwer-echo.1.in");
    const std::string synopsis = testing_support::TextBetween(man, "\n.SH SYNOPSIS\n", "\n.SH ");
    ASSERT_FALSE(synopsis.empty());
    EXPECT_EQ(LongNamesIn(synopsis, help), help.long_names) << synopsis;
    // Each entry of OPTIONS is the line after a .TP.
    const std::string options = testing_support::TextBetween(man, "\n.SH OPTIONS\n", "\n.SH ");
    std::set<std::string> entries;
    for (std::size_t at = options.find("\n.TP\n"); at != std::string::npos;
         at = options.find("\n.TP\n", at + 1)) {
        const std::size_t line = at + 5;
        for (const std::string& name :
             OptionsNamedIn(options.substr(line, options.find('\n', line) - line))) {
            entries.insert(name);
        }
    }
    EXPECT_EQ(entries, help.names) << options;
    // The README's list: a line for each way to run it, "serwer-echo NAMES  what it does".
    const std::string readme = testing_support::ReadWholeFile(SERWER_ECHO_SOURCE_DIR "/README.md");
    const std::string list = testing_support::TextBetween(
        testing_support::TextBetween(readme, "\n### Options\n", "\n### "), "```\n", "```");
    ASSERT_FALSE(list.empty());
    std::set<std::string> listed;
    std::size_t start = 0;
    for (std::size_t end; (end = list.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = list.substr(start, end - start);
        if (line.starts_with("serwer-echo ")) {
            for (const std::string& name : OptionsNamedIn(NamesOfRow(line, 12))) {
                listed.insert(name);
            }
        }
    }
    EXPECT_EQ(listed, help.names) << list;
}

// --idle-timeout takes 1 to 86400 seconds. A value taken lets the server start (here its bind
// fails on a port held by the test, and with no terminal for the restart prompt it ends with
// status 1); any other is a usage error naming it.
TEST(CommandLine, IdleTimeoutTakesOneSecondToADay) {
    const std::string line =
        "serwer-echo: not a number of seconds 1-86400 / to nie jest liczba sekund 1-86400: ";
    struct Row {
        std::string value;
        bool taken;
    };
    const std::vector<Row> rows = {
        {"1", true},   {"86400", true}, {"0", false}, {"86401", false},
        {"-1", false}, {"abc", false},  {"", false},  {"100000", false},
    };
    const testing_support::HeldPort held;
    ASSERT_TRUE(held.listening());
    for (const Row& row : rows) {
        SCOPED_TRACE("'" + row.value + "'");
        const Outcome run = RunProgram({"--idle-timeout", row.value, "--listen", "127.0.0.1",
                                        "--port", std::to_string(held.port())});
        if (row.taken) {
            EXPECT_EQ(run.status, 1);
            EXPECT_FALSE(Contains(run.err, kUsage)) << run.err;
        } else {
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, line + "'" + row.value + "'\n" + kUsage +
                                   "More / Wi\u0119cej: serwer-echo --help\n");
        }
    }
    const Outcome twice = RunProgram({"--idle-timeout=5", "--idle-timeout=6"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_TRUE(
        twice.err.starts_with("serwer-echo: a second time-out (--idle-timeout is given "
                              "once) / drugi limit czasu (--idle-timeout podaje "
                              "si\u0119 raz): '6'\n"))
        << twice.err;
    const Outcome none = RunProgram({"--idle-timeout"});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.err.starts_with(
        "serwer-echo: option needs a value / opcja wymaga warto\u015bci: --idle-timeout\n"))
        << none.err;
}

// The help names the README where an install put it, worked out from where the program runs:
// PREFIX/bin/serwer-echo has it in PREFIX/share/doc/serwer-echo.
TEST(CommandLine, HelpNamesTheInstalledReadmeFromWhereTheProgramIs) {
    char folder[] = "/tmp/serwer-echo-prefix-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::filesystem::path prefix = folder;
    std::filesystem::create_directories(prefix / "bin");
    const std::filesystem::path installed = prefix / "bin" / "serwer-echo";
    std::filesystem::copy_file(SERWER_ECHO_PROGRAM, installed);
    const Outcome run = RunProgramAt(installed.string(), {"--help"});
    std::filesystem::remove_all(prefix);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Contains(run.out, "README.md: " + prefix.string() +
                                      "/share/doc/serwer-echo/README.md\nman serwer-echo\n"))
        << run.out;
}

}  // namespace
