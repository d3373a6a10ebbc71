// serwer-echo.exe's options under Wine: the port and the listening address on the command line,
// a bad value or a mistyped argument as a usage error with status 2, a dropped file's path passed
// over, the README's .bat line and the zip README.txt's .bat example.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "wine_fixture.h"

namespace wine_test {
namespace {

using testing_support::ReadWholeFile;

// Runs the .exe under Wine with no console (setsid, standard input /dev/null) and the arguments;
// its status, standard output and standard error.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome RunWithoutConsole(const std::vector<std::string>& arguments) {
    const std::string dir = std::string(kWineDir) + "/options";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string command = "env ";
    for (const std::string& entry : WineEnvironment()) {
        command += "'" + entry + "' ";
    }
    command += "setsid timeout -k 10 120 '" + std::string(kWine) + "' '" + kExe + "'";
    for (const std::string& argument : arguments) {
        command += " '" + argument + "'";
    }
    command += " </dev/null >'" + dir + "/stdout' 2>'" + dir + "/stderr'";
    Outcome outcome;
    const int status = std::system(command.c_str());
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = ReadWholeFile(dir + "/stdout");
    outcome.err = ReadWholeFile(dir + "/stderr");
    return outcome;
}

TEST_F(WineServerTest, GivenPortAndAddressServeOnThatAddressOnly) {
    port_ = FreeTcpPort();
    Start({launch_.program, "--listen", "127.0.0.1", "--port", std::to_string(port_)});
    ASSERT_TRUE(WaitForCount(ConsoleText(kWaiting), 1, kFirstScreen)) << Dump();
    // The field shows the port as typed.
    EXPECT_GE(screen().FindRow(std::to_string(port_)), 0) << Dump();
    TcpClient client = Connect();
    EXPECT_TRUE(testing_support::ConnectionRefusedAt("127.0.0.2", port_))
        << "listens beyond 127.0.0.1";
    ExpectEcho(client, "given", 1);
}

struct Refused {
    const char* name;
    std::vector<std::string> arguments;
    const char* line;  // how standard error begins
};

void PrintTo(const Refused& row, std::ostream* out) {
    *out << row.name;
}

class WineBadValueTest : public WineServerTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(WineBadValueTest, IsAUsageErrorWithStatus2) {
    const Outcome run = RunWithoutConsole(GetParam().arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(GetParam().line)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Options, WineBadValueTest,
    ::testing::Values(
        Refused{"port_12a",
                {"--port", "12a"},
                "serwer-echo: not a port number 1-65535 / to nie jest numer portu 1-65535: '12a'"},
        Refused{"port_65536",
                {"-p", "65536"},
                "serwer-echo: not a port number 1-65535 / to nie jest numer portu 1-65535: "
                "'65536'"},
        Refused{"listen_localhost",
                {"--listen=localhost"},
                "serwer-echo: not a dotted IPv4 address / to nie jest adres IPv4 w zapisie "
                "kropkowym: 'localhost'"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// The help redirected to a file: UTF-8 with CR LF, byte for byte as tests/windows/expected/help.txt
// holds it.
TEST_F(WineServerTest, RedirectedHelpIsTheExpectedText) {
    const Outcome run = RunWithoutConsole({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, ReadWholeFile(SERWER_ECHO_SOURCE_DIR "/tests/windows/expected/help.txt"));
}

// What Explorer gives for a dropped file, an absolute path of a file or folder that exists, is
// passed over: the server starts, and with no console it ends at the port field as it would
// without it. The path is checked as the wide command line has it: λ is no letter of the ANSI
// code page, where it would be a '?'.
TEST_F(WineServerTest, ADroppedFilesPathStillStartsTheServer) {
    const std::string public_folder = std::string(kWineDir) + "/prefix/drive_c/users/Public";
    std::filesystem::create_directories(public_folder);
    std::ofstream(public_folder + "/\u03bb-plik.txt") << "dropped\n";
    for (const char* path : {"C:\\users\\Public\\\u03bb-plik.txt", "C:\\windows\\win.ini",
                             "c:/windows/win.ini", "C:\\windows"}) {
        SCOPED_TRACE(path);
        const Outcome run = RunWithoutConsole({path});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(run.err.starts_with("serwer-echo: a console is needed")) << run.err;
        EXPECT_NE(run.out.find(ConsoleText(kLoaded) + "\r\n"), std::string::npos);
    }
}

// Mistyped arguments are usage errors with status 2 and their line, as on Linux; the options are
// read left to right, and /? and -? ask for the help where they stand.
TEST_F(WineServerTest, MistypedArgumentsAreUsageErrors) {
    const std::string unknown = "serwer-echo: unknown option / nieznana opcja: ";
    const std::string argument = "serwer-echo: unexpected argument / nieoczekiwany argument: ";
    const std::string usage = "Usage: serwer-echo [-p PORT] [-l ADDRESS]\r\n";
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string begins;  // how standard output (status 0) or standard error begins
    };
    const std::vector<Row> rows = {
        {{"--PORT=7777"}, 2, unknown + "--PORT=7777\r\n"},
        {{"--prot", "7777"}, 2, unknown + "--prot\r\n"},
        {{"/port:7777"}, 2, unknown + "/port:7777\r\n"},
        {{"-P", "7777"}, 2, unknown + "-P\r\n"},
        {{"/version"}, 2, unknown + "/version\r\n"},
        {{"-v"}, 2, unknown + "-v\r\n"},
        {{"-x", "-y"}, 2, unknown + "-x\r\n"},
        {{"7777"},
         2,
         "serwer-echo: unexpected argument (a port is given with --port) / nieoczekiwany "
         "argument (port podaje si\u0119 z --port): 7777\r\n"},
        {{"plik.txt"}, 2, argument + "plik.txt\r\n"},
        {{"C:\\nie-ma-takiego-pliku.txt"}, 2, argument + "C:\\nie-ma-takiego-pliku.txt\r\n"},
        {{"--port", "--help"},
         2,
         "serwer-echo: not a port number 1-65535 / to nie jest numer portu 1-65535: '--help'\r\n"},
        {{"-?"}, 0, usage},
        {{"/?"}, 0, usage},
        {{"--port", "7777", "--help"}, 0, usage},
        {{"7777", "/?"}, 0, usage},
        {{"--help", "--port", "7777"}, 0, usage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing_support::QuotedArguments(row.arguments));
        const Outcome run = RunWithoutConsole(row.arguments);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_TRUE((row.status == 0 ? run.out : run.err).starts_with(row.begins))
            << run.out << run.err;
    }
}

// On an 80-column console each option error is shown whole: a line longer than a row goes on in
// the next row, none of it written over the row's start or its last cell.
TEST_F(WineServerTest, OptionErrorsAreShownWholeOnAnEightyColumnConsole) {
    struct Row {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Row> rows = {
        {{"--port", "7", "--port", "8"},
         "serwer-echo: a second port (--port is given once) / drugi numer portu (--port podaje "
         "si\u0119 raz): '8'"},
        {{"--listen", "127.0.0.1", "--listen", "127.0.0.2"},
         "serwer-echo: a second address (--listen is given once) / drugi adres (--listen podaje "
         "si\u0119 raz): '127.0.0.2'"},
        {{"--idle-timeout", "86401"},
         "serwer-echo: not a number of seconds 1-86400 / to nie jest liczba sekund 1-86400: "
         "'86401'"},
        {{"7777"},
         "serwer-echo: unexpected argument (a port is given with --port) / nieoczekiwany "
         "argument (port podaje si\u0119 z --port): 7777"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The line as rows of 80 characters, each as the screen gives it back: no trailing blank.
        std::vector<std::string> parts(1);
        int characters = 0;
        for (const char byte : row.line) {
            const bool starts_character = (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
            if (starts_character && characters++ == 80) {
                parts.emplace_back();
                characters = 1;
            }
            parts.back() += byte;
        }
        for (std::string& part : parts) {
            part.erase(part.find_last_not_of(' ') + 1);
        }
        std::vector<std::string> program = {kExe};
        program.insert(program.end(), row.arguments.begin(), row.arguments.end());
        Start(program);
        ASSERT_EQ(screen().WaitForExit(kFirstScreen), 2) << Dump();
        ASSERT_GT(parts.size(), 1u);
        const int first = screen().FindRow(parts[0]);
        ASSERT_GE(first, 0) << Dump();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(screen().Row(first + static_cast<int>(i)), parts[i]) << Dump();
        }
    }
}

// The README's .bat line, run by cmd: the server listens on 127.0.0.1 at the port given; closing
// its console ends it.
TEST_F(WineServerTest, TheReadmesBatLineServes) {
    const std::string readme = ReadWholeFile(SERWER_ECHO_SOURCE_DIR "/README.md");
    const std::string block_start = "```bat\n";
    const std::size_t block = readme.find(block_start);
    ASSERT_NE(block, std::string::npos) << "no .bat example in the README";
    const std::size_t line_start = block + block_start.size();
    std::string line = readme.substr(line_start, readme.find('\n', line_start) - line_start);
    const std::string example_port = "7777";
    const std::size_t at = line.find(example_port);
    ASSERT_NE(at, std::string::npos) << line;
    port_ = FreeTcpPort();
    line.replace(at, example_port.size(), std::to_string(port_));

    const std::string dir = std::string(kWineDir) + "/bat";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(kExe, dir + "/serwer-echo.exe");
    std::ofstream(dir + "/run.bat", std::ios::binary) << "@echo off\r\n" << line << "\r\n";
    LaunchOptions options = TallScreen();
    options.working_dir = dir;
    Start({"cmd", "/c", "run.bat"}, options);
    std::optional<TcpClient> client = TcpClient::Connect(port_, "", kFirstScreen);
    ASSERT_TRUE(client.has_value()) << Dump();
    EXPECT_TRUE(testing_support::ConnectionRefusedAt("127.0.0.2", port_));
    ASSERT_TRUE(client->SendAll("from a bat"));
    EXPECT_EQ(client->ReceiveExactly(10, kReply), "from a bat");
    client->Close();
    // The console closes: the server's port closes with it.
    screen().HangUp();
    EXPECT_TRUE(testing_support::WaitUntilRefused(port_, seconds(30)))
        << "still listening after its console closed";
}

// The .bat example of the zip's README.txt (doc/README-windows.txt; the Polish and the English
// copy alike), as written there, run by cmd with a port on its command line: the server listens on
// 127.0.0.1 at that port, with the idle time-out the example gives, its log in serwer-echo.log.
TEST_F(WineServerTest, TheWindowsReadmesBatExampleServes) {
    const std::string readme = ReadWholeFile(SERWER_ECHO_SOURCE_DIR "/doc/README-windows.txt");
    std::vector<std::string> examples;
    for (std::size_t at = readme.find("\n    @echo off\n"); at != std::string::npos;
         at = readme.find("\n    @echo off\n", at + 1)) {
        std::string bat;
        for (std::size_t line = at + 1; readme.compare(line, 4, "    ") == 0;) {
            const std::size_t end = readme.find('\n', line);
            bat += readme.substr(line + 4, end - line - 4) + "\r\n";
            line = end == std::string::npos ? readme.size() : end + 1;
        }
        examples.push_back(bat);
    }
    ASSERT_EQ(examples.size(), 2U) << "not one .bat example in each language";
    EXPECT_EQ(examples[0], examples[1]);
    ASSERT_NE(examples[0].find(" --idle-timeout "), std::string::npos) << examples[0];

    const std::string dir = std::string(kWineDir) + "/readme-bat";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(kExe, dir + "/serwer-echo.exe");
    std::ofstream(dir + "/serwer-echo.bat", std::ios::binary) << examples[0];
    port_ = FreeTcpPort();
    LaunchOptions options = TallScreen();
    options.working_dir = dir;
    Start({"cmd", "/c", "serwer-echo.bat", std::to_string(port_)}, options);
    std::optional<TcpClient> client = TcpClient::Connect(port_, "", kFirstScreen);
    ASSERT_TRUE(client.has_value()) << Dump();
    EXPECT_TRUE(testing_support::ConnectionRefusedAt("127.0.0.2", port_));
    ASSERT_TRUE(client->SendAll("from README.txt"));
    EXPECT_EQ(client->ReceiveExactly(15, kReply), "from README.txt");
    client->Close();
    // The log's rows reach the file before the server waits again.
    const std::string listening = "Rozpocz\u0119to oczekiwanie na po\u0142\u0105czenie...\r\n";
    std::string log;
    for (int attempt = 0; attempt < 100 && log.find("from README.txt\r\n") == std::string::npos;
         ++attempt) {
        usleep(100'000);
        log = ReadWholeFile(dir + "/serwer-echo.log");
    }
    EXPECT_NE(log.find(listening), std::string::npos) << log;
    EXPECT_FALSE(log.starts_with("\xef\xbb\xbf")) << "a stream that grows has no byte-order mark";
    EXPECT_NE(log.find("from README.txt\r\n"), std::string::npos) << log;
    screen().HangUp();
    EXPECT_TRUE(testing_support::WaitUntilRefused(port_, seconds(30)))
        << "still listening after its console closed";
}

}  // namespace
}  // namespace wine_test
