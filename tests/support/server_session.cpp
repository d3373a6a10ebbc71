// The server-session fixture: serwer-echo (or Wine running the .exe) under a pty.
#include "server_session.h"

#include <termios.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

using std::chrono::milliseconds;

// Drives a server program on a pseudo-terminal for gtest tests: launch_ says what to execute and
// how long to wait, session_ owns the running terminal, and port_ links the port typed on the
// screen to the clients that connect. StartListening picks a port, launches, types the port and
// waits for the waiting text; Connect relies on that port_. Screen helpers dereference session_,
// so a program has to be started before they are used. Waits pump the terminal themselves, so
// reading the screen and reading a client's socket take turns on one thread.
const char* ProgramPath() {
    return SERWER_ECHO_PROGRAM;
}

ServerLaunch LinuxServer() {
    ServerLaunch launch;
    launch.program = ProgramPath();
    return launch;
}

std::string PatternBytes(size_t n) {
    static constexpr std::string_view kAlphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string bytes(n, ' ');
    for (size_t i = 0; i < n; ++i) {
        // The alphabet has 62 characters, so bytes[61] is '9' and bytes[62] is 'a' again. As 62 is
        // not a power of two, a lost 1024-byte block shows as well: it shifts the pattern by 1024
        // % 62 = 32 places.
        bytes[i] = kAlphabet[i % kAlphabet.size()];
    }
    return bytes;
}

std::string EveryByteValue() {
    std::string bytes(256, '\0');
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int value = 0; value < 256; ++value) {
        bytes[static_cast<std::size_t>(value)] = static_cast<char>(value);
    }
    return bytes;
}

LaunchOptions ServerTest::TallScreen(int rows) {
    return ScreenOf(rows);
}

LaunchOptions ServerTest::ScreenOf(int rows, std::vector<std::string> env) {
    LaunchOptions options;
    options.rows = rows;
    options.cols = 80;
    options.env = std::move(env);
    return options;
}

void ServerTest::Start(std::vector<std::string> program, LaunchOptions options) {
    // The runner goes in front, so it becomes argv[0], the path TerminalSession executes; with an
    // empty runner the program itself stays first.
    program.insert(program.begin(), launch_.runner.begin(), launch_.runner.end());
    options.env.insert(options.env.begin(), launch_.env.begin(), launch_.env.end());
    // The new session is built before an earlier one is destroyed, so a start that throws leaves
    // session_ as it was.
    session_ = std::make_unique<TerminalSession>(std::move(program), options);
}

void ServerTest::WaitForConsole() {
    // The mode is read afresh on each check; a cleared ICANON means input is no longer collected
    // into edited lines by the kernel.
    ASSERT_TRUE(screen().WaitFor([&] { return (screen().SlaveMode().c_lflag & ICANON) == 0; },
                                 launch_.reply))
        << "the program's console did not take the terminal\n"
        << Dump();
}

void ServerTest::Launch(LaunchOptions options) {
    Start({launch_.program}, options);
    ASSERT_TRUE(screen().WaitForText(kPortPrompt, launch_.first_screen)) << Dump();
    if (launch_.wait_for_console) {
        ASSERT_NO_FATAL_FAILURE(WaitForConsole());
    }
}

void ServerTest::EnterPort(std::string_view digits) {
    screen().Type(digits);
    screen().Type("\r");
}

void ServerTest::EnterPort(int port) {
    EnterPort(std::to_string(port));
}

void ServerTest::StartListening(LaunchOptions options) {
    port_ = FreeTcpPort();
    // A fatal assertion returns only from the function it stands in. The wrapper makes this
    // function stop too, instead of typing a port into a program that showed no prompt.
    ASSERT_NO_FATAL_FAILURE(Launch(options));
    EnterPort(port_);
    ASSERT_TRUE(WaitForCount(Status(cp852::kWaiting), 1)) << Dump();
}

TcpClient ServerTest::Connect(const std::string& local_address) {
    std::optional<TcpClient> client = TcpClient::Connect(port_, local_address, launch_.reply);
    if (!client) {
        // The test fails here; the rest of the suite runs on.
        ADD_FAILURE() << "cannot connect to port " << port_ << " from '" << local_address << "'"
                      << Dump();
        // A TcpClient must be returned and the ASSERT macros work only in void functions, so an
        // exception is what ends the test body.
        throw std::runtime_error("no connection");
    }
    return std::move(*client);
}

std::optional<std::string> ServerTest::RoundTrip(TcpClient& client, std::string_view bytes) {
    if (!client.SendAll(bytes)) {
        return std::nullopt;
    }
    return Receive(client, bytes.size());
}

// The number in `reports` is the total on the screen, not the new ones: a second echo of 5 bytes
// needs 2, because the first line still counts.
void ServerTest::ExpectEcho(TcpClient& client, std::string_view bytes, int reports) {
    const std::optional<std::string> back = RoundTrip(client, bytes);
    ASSERT_TRUE(back.has_value()) << Dump();
    EXPECT_EQ(*back, bytes);
    EXPECT_TRUE(
        WaitForCount(ReportLine(static_cast<int>(bytes.size()), launch_.status_text), reports))
        << Dump();
}

std::optional<std::string> ServerTest::Receive(TcpClient& client, size_t n) {
    return Receive(client, n, launch_.reply);
}

std::optional<std::string> ServerTest::Receive(TcpClient& client, size_t n, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int step = 0; step < 100'000; ++step) {
        // A short slice that times out loses nothing, since the client keeps partial data pending
        // for the next call. Between slices the terminal is pumped, so the program can go on
        // writing.
        if (std::optional<std::string> bytes = client.ReceiveExactly(n, milliseconds(20))) {
            return bytes;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        screen().Pump(launch_.pump_slice);
    }
    return std::nullopt;
}

bool ServerTest::WaitForCount(std::string_view text, int times) {
    return WaitForCount(text, times, launch_.reply);
}

bool ServerTest::WaitForCount(std::string_view text, int times, milliseconds timeout) {
    return screen().WaitFor([&] { return screen().CountOf(text) >= times; }, timeout);
}

bool ServerTest::WaitForOutputCount(std::string_view text, int times, milliseconds timeout) {
    return screen().WaitFor([&] { return OutputCount(text) >= times; }, timeout);
}

int ServerTest::OutputCount(std::string_view text) const {
    return CountIn(session_->RawOutput(), text);
}

std::vector<int> ServerTest::ReportedCounts() const {
    const std::string start = Status(cp852::kReportStart);
    std::vector<int> counts;
    const std::string& output = session_->RawOutput();
    // Each search resumes just past the previous match, so the matches come in output order and do
    // not overlap.
    for (size_t at = output.find(start); at != std::string::npos;
         at = output.find(start, at + start.size())) {
        // Parsing stops at the first character that is not a digit; output ending right after the
        // start text gives 0.
        counts.push_back(std::atoi(output.c_str() + at + start.size()));
    }
    return counts;
}

std::vector<int> ServerTest::RowsWith(std::string_view text) const {
    std::vector<int> rows;
    for (int row = 0; row < session_->rows(); ++row) {
        if (session_->Row(row).find(text) != std::string::npos) {
            rows.push_back(row);
        }
    }
    return rows;
}

int ServerTest::FindRowFrom(std::string_view text, int from) const {
    // A negative `from` is clamped to the top row.
    for (int row = std::max(from, 0); row < session_->rows(); ++row) {
        if (session_->Row(row).find(text) != std::string::npos) {
            return row;
        }
    }
    return -1;
}

int ServerTest::ColumnOf(std::string_view text) const {
    const int row = session_->FindRow(text);
    if (row < 0) {
        return -1;
    }
    // Byte offsets in a row are not columns: in "│ab" the text "ab" starts at byte 3 but in column
    // 1. So the row's text is rebuilt from each column on and tested for starting with the wanted
    // text.
    for (int col = 0; col < session_->cols(); ++col) {
        std::string rest;
        for (int c = col; c < session_->cols(); ++c) {
            rest += session_->CellAt(row, c).text;
        }
        if (rest.rfind(text, 0) == 0) {
            return col;
        }
    }
    return -1;
}

std::string ServerTest::Dump() const {
    if (!session_) {
        return "(no session)";
    }
    return DumpOf(*session_);
}

}  // namespace testing_support
