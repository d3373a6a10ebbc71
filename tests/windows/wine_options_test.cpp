// serwer-echo.exe's options under Wine: the port and the listening address on the command line,
// a bad value or a mistyped argument as a usage error with status 2, a dropped file's path alone
// passed over, the README's .bat line and the zip's example .bat.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
// read left to right, and /? and -? ask for the help where they stand. A dropped file's path is
// passed over only as the one argument.
TEST_F(WineServerTest, MistypedArgumentsAreUsageErrors) {
    const std::string unknown = "serwer-echo: unknown option / nieznana opcja: ";
    const std::string argument = "serwer-echo: unexpected argument / nieoczekiwany argument: ";
    const std::string usage =
        "Usage: serwer-echo [-p PORT] [-l ADDRESS] [--idle-timeout SECONDS]\r\n";
    // A port that a server, started where it should have refused, cannot take.
    const testing_support::HeldPort held_port;
    ASSERT_TRUE(held_port.listening());
    const std::string held = std::to_string(held_port.port());
    const std::string port_argument =
        "serwer-echo: unexpected argument (a port is given with --port) / nieoczekiwany "
        "argument (port podaje si\u0119 z --port): ";
    const std::string dropped =
        "serwer-echo: unexpected argument (a dropped file's path is passed over only alone) / "
        "nieoczekiwany argument (pomijana jest tylko sama \u015bcie\u017cka upuszczonego "
        "pliku): ";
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
        {{"7777"}, 2, port_argument + "7777\r\n"},
        // "--" ends the options: what follows it is an argument.
        {{"--", "7777"}, 2, port_argument + "7777\r\n"},
        {{"--listen", "127.0.0.1", "--port", held, "--", "plik.txt"}, 2, argument + "plik.txt\r\n"},
        {{"--", "/?"}, 2, argument + "/?\r\n"},
        // A dropped file's path is passed over only alone: not a second one, not beside an
        // option, not after "--".
        {{"C:\\windows\\win.ini", "C:\\windows"}, 2, dropped + "C:\\windows\\win.ini\r\n"},
        {{"--listen=127.0.0.1", "--port=" + held, "C:\\windows\\win.ini"},
         2,
         dropped + "C:\\windows\\win.ini\r\n"},
        {{"--", "C:\\windows\\win.ini"}, 2, dropped + "C:\\windows\\win.ini\r\n"},
        // Named as given: -p as typed, a long option by its whole name.
        {{"-p"}, 2, "serwer-echo: option needs a value / opcja wymaga warto\u015bci: -p\r\n"},
        {{"-p", "7", "-p", "8"},
         2,
         "serwer-echo: a second port (-p is given once) / drugi numer portu (-p podaje si\u0119 "
         "raz): '8'\r\n"},
        {{"--help=foo"},
         2,
         "serwer-echo: option takes no value / opcja nie przyjmuje warto\u015bci: --help\r\n"},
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
    // The whole of a usage error, as README.txt gives it: six lines, the one saying why, the four
    // of the usage and where the help is.
    const Outcome run = RunWithoutConsole({"-v"});
    EXPECT_EQ(run.err, unknown + "-v\r\n" + usage +
                           "       serwer-echo /? | -? | -h | --help | --version\r\n"
                           "Wywo\u0142anie: serwer-echo [-p PORT] [-l ADRES] [--idle-timeout "
                           "SEKUNDY]\r\n"
                           "           serwer-echo /? | -? | -h | --help | --version\r\n"
                           "More / Wi\u0119cej: serwer-echo --help\r\n");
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

// A folder's path as Windows programs under Wine see it: drive Z: is the root.
std::string WindowsPath(const std::string& path) {
    std::string windows = "Z:" + path;
    for (char& character : windows) {
        character = character == '/' ? '\\' : character;
    }
    return windows;
}

// The zip's example, examples\serwer-echo.bat, as shipped (the Windows build's zip, made by
// cpack -G ZIP and unpacked), run by cmd from another folder with a port on its command line: the
// server listens on 127.0.0.1 at that port, and its log is serwer-echo.log beside the .bat, as
// README.txt says, none in the folder it was started from. Closing the console ends it.
TEST_F(WineServerTest, TheZipsBatServesFromAnotherFolderWithItsLogBesideIt) {
    namespace fs = std::filesystem;
    const std::string dir = std::string(kWineDir) + "/zip-bat";
    fs::remove_all(dir);
    fs::create_directories(dir + "/zip");
    fs::create_directories(dir + "/unpacked");
    fs::create_directories(dir + "/elsewhere");
    const std::string made = "'" SERWER_ECHO_CPACK "' --config '" SERWER_ECHO_WINDOWS_BUILD_DIR
                             "/CPackConfig.cmake' -G ZIP -B '" +
                             dir + "/zip' > '" + dir + "/cpack.log' 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0) << ReadWholeFile(dir + "/cpack.log");
    std::string zip;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir + "/zip")) {
        zip = entry.path().extension() == ".zip" ? entry.path().string() : zip;
    }
    ASSERT_FALSE(zip.empty()) << "cpack made no zip in " << dir << "/zip";
    const std::string unpacked =
        "cd '" + dir + "/unpacked' && '" CMAKE_COMMAND "' -E tar xf '" + zip + "'";
    ASSERT_EQ(std::system(unpacked.c_str()), 0);
    const std::string top = dir + "/unpacked/" + fs::path(zip).stem().string();
    const std::string bat = top + "/examples/serwer-echo.bat";
    ASSERT_TRUE(fs::exists(bat)) << "no examples/serwer-echo.bat in the zip";
    ASSERT_NE(ReadWholeFile(bat).find(" --idle-timeout "), std::string::npos) << ReadWholeFile(bat);

    port_ = FreeTcpPort();
    LaunchOptions options = TallScreen();
    options.working_dir = dir + "/elsewhere";
    Start({"cmd", "/c", WindowsPath(bat), std::to_string(port_)}, options);
    std::optional<TcpClient> client = TcpClient::Connect(port_, "", kFirstScreen);
    ASSERT_TRUE(client.has_value()) << Dump();
    EXPECT_TRUE(testing_support::ConnectionRefusedAt("127.0.0.2", port_));
    ASSERT_TRUE(client->SendAll("from the zip's bat"));
    EXPECT_EQ(client->ReceiveExactly(18, kReply), "from the zip's bat");
    client->Close();
    // The log's rows reach the file before the server waits again.
    const std::string log_path = top + "/examples/serwer-echo.log";
    const std::string listening = "Rozpocz\u0119to oczekiwanie na po\u0142\u0105czenie...\r\n";
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + kReply;
    for (int look = 0; look < 1000 && std::chrono::steady_clock::now() < deadline &&
                       log.find("from the zip's bat\r\n") == std::string::npos;
         ++look) {
        usleep(50'000);
        log = ReadWholeFile(log_path);
    }
    EXPECT_NE(log.find(listening), std::string::npos) << log;
    EXPECT_FALSE(log.starts_with("\xef\xbb\xbf")) << "a stream that grows has no byte-order mark";
    EXPECT_NE(log.find("from the zip's bat\r\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir + "/elsewhere/serwer-echo.log"))
        << "the log went to the folder the .bat was started from";
    EXPECT_FALSE(fs::exists(top + "/serwer-echo.log")) << "the log went beside the .exe";
    screen().HangUp();
    EXPECT_TRUE(testing_support::WaitUntilRefused(port_, seconds(30)))
        << "still listening after its console closed";
}

}  // namespace
}  // namespace wine_test
