// A running serwer-echo under a pseudo-terminal, with the texts its screen shows and helpers that
// keep each end-to-end test down to the keys it types and the clients it connects.
#ifndef SERWER_ECHO_TESTS_SERVER_SERVER_FIXTURE_H_
#define SERWER_ECHO_TESTS_SERVER_SERVER_FIXTURE_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "support/screen_texts.h"
#include "support/tcp_client.h"
#include "support/terminal.h"

namespace server_test {

// The texts the screen shows.
using namespace testing_support;

// The program under test.
const char* ProgramPath();

// "Odebrano i odesłano N bajtów".
std::string ReportLine(int count);
// "Funkcja NAME() zakończona błędem nr [N]".
std::string FailedCall(std::string_view name, int error);
// The 80 full stops of the dotted separator and the 80 glyphs of a rule line.
std::string DottedRow();
std::string RuleRow();
// Text that starts at column 16, after two tabs.
std::string Indented(std::string_view text);

// Palette indexes of the console colours on the terminal.
inline constexpr int kPaletteDarkGrey = 8;
inline constexpr int kPaletteLightGrey = 7;
inline constexpr int kPaletteBrightRed = 9;
inline constexpr int kPaletteBrightWhite = 15;

// Occurrences of text in haystack, not overlapping.
int CountIn(std::string_view haystack, std::string_view text);

// The open descriptors of a process, from /proc, in ascending order.
std::vector<int> OpenDescriptors(pid_t pid);
// Sets the soft RLIMIT_NOFILE of a running process, up to its hard limit; false when refused.
bool SetOpenFileLimit(pid_t pid, long limit);
// The soft RLIMIT_NOFILE of a running process, -1 when it cannot be read.
long OpenFileLimit(pid_t pid);

// Bytes 'a'..'z' then 'A'..'Z' then '0'..'9' over and over, so a shifted or lost byte shows.
std::string PatternBytes(size_t n);

class ServerTest : public ::testing::Test {
  protected:
    // Most tests keep everything they show on one tall screen, so nothing scrolls away.
    static testing_support::LaunchOptions TallScreen(int rows = 120);

    // Starts the program and waits for the port prompt of its first pass.
    void Launch(testing_support::LaunchOptions options = TallScreen());
    // Types the port text and Enter into the port field.
    void EnterPort(std::string_view digits);
    // Launch, a free port, and the open's waiting message.
    void StartListening(testing_support::LaunchOptions options = TallScreen());
    // A client connected to the server's port, optionally from another loopback address.
    testing_support::TcpClient Connect(const std::string& local_address = "");
    // Sends the bytes and reads exactly as many back; empty on failure.
    std::optional<std::string> RoundTrip(testing_support::TcpClient& client,
                                         std::string_view bytes);

    // Exactly n bytes from the client, reading the screen while they come.
    std::optional<std::string> Receive(
        testing_support::TcpClient& client, size_t n,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits until the screen holds the text at least `times` times.
    bool WaitForCount(std::string_view text, int times,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Same, counted over everything the program has written (survives scrolling).
    bool WaitForOutputCount(std::string_view text, int times,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int OutputCount(std::string_view text) const;
    // The counts of every report line written so far, in order.
    std::vector<int> ReportedCounts() const;

    // Rows holding the text, top to bottom.
    std::vector<int> RowsWith(std::string_view text) const;
    // First row at or below `from` holding the text, -1 if none.
    int FindRowFrom(std::string_view text, int from) const;

    testing_support::TerminalSession& screen() {
        return *session_;
    }
    // For failure messages.
    std::string Dump() const;

    std::unique_ptr<testing_support::TerminalSession> session_;
    int port_ = 0;
};

}  // namespace server_test

#endif  // SERWER_ECHO_TESTS_SERVER_SERVER_FIXTURE_H_
