// Clients that write the server's own rows into the redirected log, and what the log must hold.
#include "forged_rows.h"

#include <signal.h>

#include <memory>
#include <regex>

#include "platform/common/render.h"
#include "support/files.h"

namespace testing_support {
namespace {

using std::chrono::seconds;

// A status row as the log shows it, the times masked: the stamp, its two », the message at
// column 16.
std::string StatusRow(std::string_view cp852) {
    // The 12 characters of the time, a space, two » and a space fill columns 0 to 15, which puts
    // the message at 16.
    return "HH:MM:SS.mmm " + ConsoleText("\257\257") + " " + ConsoleText(cp852);
}

std::string IndentedRow(std::string_view cp852) {
    return Indented(ConsoleText(cp852));
}

// Replaces what differs from run to run. Forged rows go through the same masks: "Port: 7777"
// becomes "Port: PORT", exactly like the server's own row, so only the client's mark still tells
// the two apart.
std::string MaskLine(std::string line) {
    static const std::regex kTime("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
    static const std::regex kSocket("socket #[0-9]+");
    static const std::regex kPort("(Port: )[0-9]+");
    static const std::regex kHostName("(- nazwa: ).*");
    line = std::regex_replace(line, kTime, "HH:MM:SS.mmm");
    line = std::regex_replace(line, kSocket, "socket #N");
    line = std::regex_replace(line, kPort, "$1PORT");
    return std::regex_replace(line, kHostName, "$1NAME");
}

// Only a mark at the very start counts; one further along the row leaves it with the server's
// rows.
bool IsMarked(const std::string& line) {
    return line.starts_with(console_text::kClientRowMark);
}

}  // namespace

std::vector<std::string> ServerRowsToForge() {
    // Any well-formed time will do here, since MaskLine turns it into the same HH:MM:SS.mmm as a
    // real one.
    const std::string stamp = "12:00:00.000 \257\257\t";
    std::vector<std::string> rows;
    for (std::string_view message :
         {cp852::kLoaded, std::string_view("Gniazdo utworzone [socket #3]"), cp852::kAccepted,
          cp852::kListening, cp852::kEnded, cp852::kBroken, cp852::kSocketClosed,
          cp852::kCloseFailed, cp852::kUnloaded,
          std::string_view("Nie uda\210o si\251 za\210adowa\206 biblioteki Winsock")}) {
        rows.push_back(stamp + std::string(message));
    }
    for (const std::string& message :
         {FailedCall("bind", 10048, AsWritten), FailedCall("accept", 10054, AsWritten),
          std::string(cp852::kWaiting), std::string("- adres: 6.6.6.6"),
          std::string("- nazwa: evil.example"), std::string(cp852::kWaitingNext),
          std::string("Numer portu 0 jest poza zakresem 1-65535"), std::string("Port: 7777")}) {
        // With tab stops every 8 columns, two tabs from a row's start reach column 16, where a
        // status row's message begins.
        rows.push_back("\t\t" + message);
    }
    // The last three rows get neither stamp nor tabs: they are forged from the row's first column.
    rows.push_back(FailedCall("recv", 10060, AsWritten));
    rows.push_back(ReportLine(5, AsWritten));
    rows.push_back(DottedRow());
    return rows;
}

std::vector<std::string> ForgingChunks() {
    // After a line end, after the wrap at 80 columns, after a CR, after Backspaces.
    const std::string ways[] = {"x\n", std::string(80, 'w'), "ABCDEF\r", "ABCDEF\b\b\b\b\b\b"};
    std::vector<std::string> chunks;
    for (const std::string& way : ways) {
        std::string chunk;
        for (const std::string& row : ServerRowsToForge()) {
            // One chunk per way, holding all the rows: the way is repeated before each row, and
            // the line end closes that row before the next attempt. Six Backspaces take back
            // exactly the six letters before them.
            chunk += way + row + "\n";
        }
        chunks.push_back(chunk);
    }
    return chunks;
}

// Cuts at each LF and drops one CR before it: "a\r\nb" gives "a" and "(not ended) b". Empty lines
// are kept, because ExpectedServerRows counts one.
std::vector<std::string> MaskedLogLines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', at)) {
        std::string line = log.substr(at, end - at);
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        lines.push_back(MaskLine(line));
        at = end + 1;
    }
    if (at < log.size()) {
        // The prefix keeps a row that lacks its line end from passing as a finished one.
        lines.push_back("(not ended) " + MaskLine(log.substr(at)));
    }
    return lines;
}

std::vector<std::string> ExpectedServerRows(const std::vector<std::string>& chunks) {
    // These rows come once, before the first chunk: the start, the port, the socket and the
    // client's arrival. Their variable parts are written as MaskLine leaves them.
    std::vector<std::string> rows = {StatusRow(cp852::kLoaded),
                                     IndentedRow("Port: PORT"),
                                     StatusRow("Gniazdo utworzone [socket #N]"),
                                     IndentedRow(cp852::kWaiting),
                                     StatusRow(cp852::kAccepted),
                                     IndentedRow("- adres: 127.0.0.1"),
                                     IndentedRow("- nazwa: NAME")};
    for (const std::string& chunk : chunks) {
        // Three server rows for each chunk, which holds only if the server takes each chunk as one
        // message; RunForging therefore sends them one at a time.
        rows.push_back(StatusRow(cp852::kListening));
        rows.push_back(DottedRow());
        rows.push_back(ReportLine(static_cast<int>(chunk.size())));
    }
    // The client's end: the separator's line end ends the row after the listening message empty.
    for (const std::string& row : {StatusRow(cp852::kListening), std::string(), DottedRow(),
                                   StatusRow(cp852::kEnded), IndentedRow(cp852::kWaitingNext)}) {
        rows.push_back(row);
    }
    return rows;
}

// Runs the chunks through the console's own log renderer, then masks the result like a real log.
// The rows are not filtered by mark, so a row rendered without one shows up as a difference in
// ExpectForgedLog.
std::vector<std::string> ExpectedClientRows(const std::vector<std::string>& chunks) {
    std::string log;
    for (const std::string& chunk : chunks) {
        // Each chunk on a row of its own, its last row ended by the dotted separator's line end.
        console_text::LogRow row;
        // Room for the worst case: the row bound once, and the render bound for each byte of the
        // chunk plus the one line end added after it.
        std::vector<char> out(console_text::kLogRowBound +
                              (chunk.size() + 1) * console_text::kLogRenderBound);
        std::size_t length =
            console_text::RenderClientLogBytes(row, chunk.data(), chunk.size(), out.data());
        // Continues with the same row state and right behind the bytes already written, so the
        // line end acts on the row the chunk left.
        length += console_text::RenderLogBytes(row, "\n", 1, out.data() + length);
        log.append(out.data(), length);
    }
    return MaskedLogLines(log);
}

std::vector<std::string> MarkedRows(const std::vector<std::string>& lines) {
    std::vector<std::string> marked;
    for (const std::string& line : lines) {
        if (IsMarked(line)) {
            marked.push_back(line);
        }
    }
    return marked;
}

// Uses the same test as MarkedRows, negated, so each line lands in exactly one of the two lists,
// in log order.
std::vector<std::string> UnmarkedRows(const std::vector<std::string>& lines) {
    std::vector<std::string> unmarked;
    for (const std::string& line : lines) {
        if (!IsMarked(line)) {
            unmarked.push_back(line);
        }
    }
    return unmarked;
}

void ExpectSameRows(const std::vector<std::string>& rows, const std::vector<std::string>& expected,
                    const std::string& what) {
    // Stops at the first difference or at the end of the shorter list. With 5 rows against 7
    // expected and the first 5 equal, i is 5: the message names row 6 and shows "(none)" for the
    // log.
    std::size_t i = 0;
    while (i < rows.size() && i < expected.size() && rows[i] == expected[i]) {
        ++i;
    }
    if (i == rows.size() && i == expected.size()) {
        return;
    }
    ADD_FAILURE() << what << ": " << rows.size() << " rows, " << expected.size()
                  << " expected; the first that differs is row " << i + 1 << "\n  expected: "
                  << (i < expected.size() ? "'" + expected[i] + "'" : std::string("(none)"))
                  << "\n  in the log: " << (i < rows.size() ? "'" + rows[i] + "'" : "(none)");
}

// Compares the two kinds of rows separately: the order within each is checked, but not how they
// interleave.
void ExpectForgedLog(const std::string& log) {
    const std::vector<std::string> lines = MaskedLogLines(log);
    ExpectSameRows(UnmarkedRows(lines), ExpectedServerRows(ForgingChunks()),
                   "the rows without the client's mark");
    ExpectSameRows(MarkedRows(lines), ExpectedClientRows(ForgingChunks()), "the marked rows");
    // HasFailure covers the whole test so far, so an earlier failure also brings out the log.
    if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "the log:\n" << log;
    }
}

std::string ForgedRowsTest::RunForging(const std::string& log, bool end_by_signal) {
    // "sh" becomes $0 and the log's path $1; after the shift, "$@" is the runner and the program.
    // exec replaces the shell, so a signal and the exit status belong to the launched command.
    std::vector<std::string> argv = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\"", "sh",
                                     log};
    argv.insert(argv.end(), launch_.runner.begin(), launch_.runner.end());
    argv.push_back(launch_.program);
    LaunchOptions options = TallScreen();
    options.env = launch_.env;
    session_ = std::make_unique<TerminalSession>(argv, options);
    if (!screen().WaitForText(kPortPrompt, launch_.first_screen)) {
        // ASSERT macros need a function returning void, so a failure is added by hand and an empty
        // log returned.
        ADD_FAILURE() << "no port prompt" << Dump();
        return "";
    }
    if (launch_.wait_for_console) {
        WaitForConsole();
    }
    port_ = FreeTcpPort();
    EnterPort(port_);
    std::optional<TcpClient> client = TcpClient::Connect(port_, "", launch_.reply);
    if (!client) {
        ADD_FAILURE() << "cannot connect to port " << port_ << Dump();
        return "";
    }
    // The log's rows are in the file before the server waits again. The chunks hold the texts
    // waited for too: the count the log must reach takes theirs in.
    const auto wait_for_log = [&](std::string_view cp852, int times) {
        const std::string text = ConsoleText(cp852);
        // Reads the file afresh at each ask, and accepts more than the count as well.
        return screen().WaitFor([&] { return CountIn(ReadWholeFile(log), text) >= times; },
                                launch_.reply);
    };
    int reports = 0;
    // Starts at 1 for the server's own waiting row after the client leaves; the forged copies are
    // added chunk by chunk.
    int ends = 1;
    for (const std::string& chunk : ForgingChunks()) {
        EXPECT_EQ(RoundTrip(*client, chunk), chunk) << Dump();
        // One report from the server itself plus those forged in the chunk. With one forged report
        // per chunk, the counts waited for are 2, 4, 6 and 8.
        reports += 1 + CountIn(chunk, cp852::kReportStart);
        ends += CountIn(chunk, cp852::kWaitingNext);
        EXPECT_TRUE(wait_for_log(cp852::kReportStart, reports)) << ReadWholeFile(log);
    }
    client->Close();
    EXPECT_TRUE(wait_for_log(cp852::kWaitingNext, ends)) << ReadWholeFile(log);
    if (end_by_signal) {
        screen().Signal(SIGTERM);
        // A program ended by a signal is reported the way a shell does it: 128 + 15 = 143 for
        // SIGTERM.
        EXPECT_EQ(screen().WaitForExit(seconds(10)), 128 + SIGTERM) << Dump();
    }
    // Without end_by_signal the program is still running when the log is read.
    return ReadWholeFile(log);
}

}  // namespace testing_support
