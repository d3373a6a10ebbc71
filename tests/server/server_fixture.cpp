/*
 * Drives the server program in a terminal session while TCP clients talk to it, and builds the
 * texts and process facts that tests compare against. StartListening picks a port, launches the
 * program, types the port and waits for the listening message; Connect then reuses the stored
 * port, and RoundTrip or Receive exchange bytes with the server. Launch has to run before screen()
 * or the output helpers are used, since they dereference session_. Checks read either the current
 * screen rows or the raw output collected by the session.
 */
#include "server_fixture.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

namespace server_test {

using std::chrono::milliseconds;
using testing_support::LaunchOptions;
using testing_support::TcpClient;
using testing_support::TerminalSession;

const char* ProgramPath() {
    return SERWER_ECHO_PROGRAM;
}

// The words before the number must stay identical to kReportStart in ReportedCounts, which finds
// report lines by that prefix.
std::string ReportLine(int count) {
    return "Odebrano i odes\u0142ano " + std::to_string(count) + " bajt\u00f3w";
}

std::string FailedCall(std::string_view name, int error) {
    return "Funkcja " + std::string(name) + "() zako\u0144czona b\u0142\u0119dem nr [" +
           std::to_string(error) + "]";
}

std::string DottedRow() {
    return std::string(80, '.');
}

// The rule glyph takes several bytes in UTF-8, so the fill constructor used for the dots cannot
// repeat it; 80 columns come to 240 bytes.
std::string RuleRow() {
    std::string row;
    for (int i = 0; i < 80; ++i) {
        row += "\u2500";
    }
    return row;
}

std::string Indented(std::string_view text) {
    return std::string(16, ' ') + std::string(text);
}

int CountIn(std::string_view haystack, std::string_view text) {
    // An empty needle matches everywhere and would advance the search by zero, so the loop below
    // would not end.
    if (text.empty()) {
        return 0;
    }
    int count = 0;
    // Resuming after the whole match keeps hits from overlapping: "aa" in "aaa" counts once,
    // because the second search starts at index 2.
    for (size_t at = haystack.find(text); at != std::string_view::npos;
         at = haystack.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

std::vector<int> OpenDescriptors(pid_t pid) {
    std::vector<int> descriptors;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    // An unreadable directory, such as that of a process that has exited, gives the same empty
    // result as no descriptors.
    if (dir == nullptr) {
        return descriptors;
    }
    for (int i = 0; i < 100'000; ++i) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        // Descriptor entries are named by number; this skips "." and "..".
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
            descriptors.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(dir);
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

bool SetOpenFileLimit(pid_t pid, long limit) {
    rlimit value{};
    // Reading the current pair first preserves the hard limit, because the later call writes both
    // values together.
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &value) != 0) {
        return false;
    }
    value.rlim_cur = static_cast<rlim_t>(limit);
    return prlimit(pid, RLIMIT_NOFILE, &value, nullptr) == 0;
}

long OpenFileLimit(pid_t pid) {
    rlimit value{};
    return prlimit(pid, RLIMIT_NOFILE, nullptr, &value) == 0 ? static_cast<long>(value.rlim_cur)
                                                             : -1;
}

std::string PatternBytes(size_t n) {
    static constexpr std::string_view kAlphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string bytes(n, ' ');
    for (size_t i = 0; i < n; ++i) {
        // The pattern repeats every 62 bytes: index 26 gives 'A', 52 gives '0' and 62 is back at
        // 'a'.
        bytes[i] = kAlphabet[i % kAlphabet.size()];
    }
    return bytes;
}

LaunchOptions ServerTest::TallScreen(int rows) {
    LaunchOptions options;
    options.rows = rows;
    options.cols = 80;
    return options;
}

void ServerTest::Launch(LaunchOptions options) {
    session_ = std::make_unique<TerminalSession>(std::vector<std::string>{ProgramPath()}, options);
    // A fatal assertion only returns from this function, so callers that go on must check for it,
    // as StartListening does.
    ASSERT_TRUE(screen().WaitForText(kPortPrompt)) << Dump();
}

void ServerTest::EnterPort(std::string_view digits) {
    screen().Type(digits);
    screen().Type("\r");
}

void ServerTest::StartListening(LaunchOptions options) {
    port_ = testing_support::FreeTcpPort();
    // Stops here when the prompt never appeared, instead of typing a port into a program that is
    // not ready.
    ASSERT_NO_FATAL_FAILURE(Launch(options));
    EnterPort(std::to_string(port_));
    ASSERT_TRUE(screen().WaitForText(kWaiting)) << Dump();
}

TcpClient ServerTest::Connect(const std::string& local_address) {
    std::optional<TcpClient> client = TcpClient::Connect(port_, local_address);
    // Fatal assertions need a void function, so the failure is recorded and an exception ends the
    // test body.
    if (!client) {
        ADD_FAILURE() << "cannot connect to port " << port_ << " from '" << local_address << "'";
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

std::optional<std::string> ServerTest::Receive(TcpClient& client, size_t n, milliseconds timeout) {
    // The screen is read meanwhile: a program whose terminal is not read stops at its next write.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int step = 0; step < 100'000; ++step) {
        // Reads in short slices that alternate with screen pumping. The attempt comes before the
        // deadline check, so even a zero timeout tries once.
        if (std::optional<std::string> bytes = client.ReceiveExactly(n, milliseconds(20))) {
            return bytes;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        screen().Pump(milliseconds(5));
    }
    return std::nullopt;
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
    static constexpr std::string_view kReportStart = "Odebrano i odes\u0142ano ";
    std::vector<int> counts;
    const std::string& output = session_->RawOutput();
    for (size_t at = output.find(kReportStart); at != std::string::npos;
         at = output.find(kReportStart, at + kReportStart.size())) {
        // Parsing stops at the first non-digit, so "12 bajtów" gives 12.
        counts.push_back(std::atoi(output.c_str() + at + kReportStart.size()));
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
    // A negative start is raised to 0, so a -1 from an earlier search begins again at the top row.
    for (int row = std::max(from, 0); row < session_->rows(); ++row) {
        if (session_->Row(row).find(text) != std::string::npos) {
            return row;
        }
    }
    return -1;
}

std::string ServerTest::Dump() const {
    // Lets a failure message be built even before Launch has created a session.
    if (!session_) {
        return "(no session)";
    }
    return "\n----- screen -----\n" + session_->Screen() + "\n------------------";
}

}  // namespace server_test
