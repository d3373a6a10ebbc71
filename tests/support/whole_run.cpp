// One whole run of the program and the record of what its console shows.
#include "whole_run.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>

#include "support/files.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Tall enough that nothing of the run scrolls away.
constexpr int kRows = 200;

// The visible form of a line of a record for a failure's message: control bytes as \xNN.
std::string Visible(std::string_view line) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    lines.push_back(text.substr(at));
    return lines;
}

// A colour's letter in a record: the palette index, or d for the terminal's default colour.
std::string ColourName(int fg) {
    return fg == kPaletteDefault ? "d" : std::to_string(fg);
}

}  // namespace

const std::vector<std::vector<std::string>>& WholeRunClients() {
    static const std::vector<std::vector<std::string>> clients = {
        // Ordinary text with a Polish letter in code page 852 (ń), line ends, a CR that rewrites
        // its row, Backspaces, a tab.
        {"Dzie\344 dobry, serwerze\n", "linia\r\nCR\rBS\b\b!\n\tpo tabulatorze\n"},
        // Every byte value in one chunk.
        {EveryByteValue()},
        // Text past 80 columns, and one row's worth exactly.
        {std::string(50, 'a') + std::string(50, 'b') + std::string(50, 'c') + std::string(50, 'd'),
         std::string(80, '=')},
        // Rows made to look like the server's own: after a line end, after a CR, after Backspaces
        // (0xAF is code page 852's », 0x88 ł, 0xA5 ą, 0xA9 ę, 0xE4 ń).
        {"\n12:00:00.000 \257\257 Zaakceptowano po\210\245czenie z klientem: 6.6.6.6\n",
         "ABCDEF\r12:00:01.000 \257\257\tRozpocz\251to nas\210uchiwanie...\n",
         "ABCDEF\b\b\b\b\b\b\t\tFunkcja bind() zako\344czona b\210\251dem nr [10048]\n"},
        // A client that connects and leaves without a word.
        {},
    };
    return clients;
}

std::string MaskRunParts(std::string text) {
    static const std::regex kTime("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
    static const std::regex kSocket("socket #[0-9]+");
    static const std::regex kPort("(" + kPortPrompt + " )[0-9]+");
    // A full field's Enter shows its last digit again after a Backspace: that digit as D.
    static const std::regex kFullPort("(" + kPortPrompt + " )[0-9]+\x08[0-9]");
    static const std::regex kHostName("(- nazwa: )[^\r\n\x1b]*");
    text = std::regex_replace(text, kTime, "HH:MM:SS.mmm");
    text = std::regex_replace(text, kSocket, "socket #N");
    text = std::regex_replace(text, kFullPort, "$1PORT\bD");
    text = std::regex_replace(text, kPort, "$1PORT");
    return std::regex_replace(text, kHostName, "$1NAME");
}

std::string ScreenRecord(const TerminalSession& session) {
    int used = session.rows();
    while (used > 0 && session.Row(used - 1).empty()) {
        --used;
    }
    std::string text;
    std::string colours;
    for (int row = 0; row < used; ++row) {
        const std::string shown = session.Row(row);
        text += MaskRunParts(shown) + "\n";
        // The host name's length sets its row's colour runs: that row has none in the record.
        if (shown.empty() || shown.find("- nazwa: ") != std::string::npos) {
            continue;
        }
        colours += "row " + std::to_string(row) + ":";
        int run = 0;
        for (int col = 0; col < session.cols(); ++col) {
            const int fg = session.CellAt(row, col).fg;
            ++run;
            if (col + 1 == session.cols() || session.CellAt(row, col + 1).fg != fg) {
                colours += " " + ColourName(fg) + "x" + std::to_string(run);
                run = 0;
            }
        }
        colours += "\n";
    }
    return text + "----- colours -----\n" + colours;
}

void ExpectRecord(const std::string& folder, const std::string& name, const std::string& actual) {
    const char* record = std::getenv("SERWER_ECHO_RECORD");
    if (record != nullptr && record[0] != '\0') {
        std::ofstream file(std::string(record) + "/" + name, std::ios::binary);
        file << actual;
        EXPECT_TRUE(file.good()) << "cannot write " << record << "/" << name;
        return;
    }
    const std::string path = folder + "/" + name;
    const std::string expected = ReadWholeFile(path);
    ASSERT_FALSE(expected.empty()) << "no record in " << path;
    if (actual == expected) {
        return;
    }
    const std::vector<std::string> want = LinesOf(expected);
    const std::vector<std::string> got = LinesOf(actual);
    std::size_t line = 0;
    while (line < want.size() && line < got.size() && want[line] == got[line]) {
        ++line;
    }
    ADD_FAILURE() << name << " differs from its record (" << path << ") at line " << line + 1
                  << "\n  record: "
                  << (line < want.size() ? Visible(want[line]) : std::string("(the end)"))
                  << "\n  now:    "
                  << (line < got.size() ? Visible(got[line]) : std::string("(the end)"));
}

std::string ProgramToRecord(const std::string& launch_program) {
    const char* program = std::getenv("SERWER_ECHO_RECORD_PROGRAM");
    return program != nullptr && program[0] != '\0' ? program : launch_program;
}

bool WholeRunTest::WaitForShown(const std::string& log, std::string_view text, int times) {
    if (log.empty()) {
        return WaitForCount(text, times, launch_.reply);
    }
    return screen().WaitFor([&] { return CountIn(ReadWholeFile(log), text) >= times; },
                            launch_.reply);
}

WholeRunRecord WholeRunTest::RunWhole(const std::string& log, bool end_by_signal) {
    std::vector<std::string> argv = launch_.runner;
    argv.push_back(ProgramToRecord(launch_.program));
    if (!log.empty()) {
        argv.insert(argv.begin(),
                    {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\"", "sh", log});
    }
    LaunchOptions options = TallScreen(kRows);
    options.env = launch_.env;
    session_ = std::make_unique<TerminalSession>(argv, options);
    if (!screen().WaitForText(kPortPrompt, launch_.first_screen)) {
        ADD_FAILURE() << "no port prompt" << Dump();
        return {};
    }
    if (launch_.wait_for_console) {
        WaitForConsole();
    }

    // The first pass: a port in use. Its rows, the restart prompt, and a key for the next pass.
    {
        HeldPort busy;
        EXPECT_TRUE(busy.listening());
        EnterPort(busy.port());
        if (!WaitForCount(kRestartPrompt, 1)) {
            ADD_FAILURE() << "no restart prompt" << Dump();
            return {};
        }
    }
    screen().Type("x");
    if (!WaitForCount(kPortPrompt, 2)) {
        ADD_FAILURE() << "no second pass" << Dump();
        return {};
    }
    port_ = FreeTcpPort();
    EnterPort(port_);

    // The clients, one after another; each exchange is shown before the next chunk goes.
    const std::string report = ConsoleText(cp852::kReportStart);
    const std::string end = ConsoleText(cp852::kWaitingNext);
    int exchanges = 0;
    int ends = 0;
    int rules = 0;
    for (const std::vector<std::string>& chunks : WholeRunClients()) {
        std::optional<TcpClient> client = TcpClient::Connect(port_, "", launch_.reply);
        if (!client) {
            ADD_FAILURE() << "cannot connect to port " << port_ << Dump();
            return {};
        }
        for (const std::string& chunk : chunks) {
            EXPECT_EQ(RoundTrip(*client, chunk), chunk) << Dump();
            ++exchanges;
            EXPECT_TRUE(WaitForShown(log, report, exchanges)) << "exchange " << exchanges << Dump();
        }
        client->Close();
        ++ends;
        EXPECT_TRUE(WaitForShown(log, end, ends)) << "client " << ends << Dump();
        rules += 2 * static_cast<int>(chunks.size()) + 2;
    }
    if (!log.empty()) {
        // The console's own rows, the rule lines, are on the screen once all of them are.
        EXPECT_TRUE(WaitForCount(RuleRow(), rules)) << Dump();
    }

    WholeRunRecord record;
    if (end_by_signal) {
        screen().Signal(SIGTERM);
        EXPECT_EQ(screen().WaitForExit(seconds(10)), 128 + SIGTERM) << Dump();
        record.raw = MaskRunParts(screen().RawOutput());
    }
    record.screen = ScreenRecord(screen());
    return record;
}

}  // namespace testing_support
