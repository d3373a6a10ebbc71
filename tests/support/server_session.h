// The server-session fixture of the end-to-end tests, on both platforms: serwer-echo started under
// a pseudo-terminal (the Linux binary itself, or Wine running the .exe), keys typed into it, real
// TCP clients on loopback, and the screen read back, so that each test comes down to the keys it
// types and the clients it connects.
#pragma once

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

namespace testing_support {

// How the program is launched and how its screen spells what it writes.
struct ServerLaunch {
    // What runs the program (Wine), none for a program run by itself.
    std::vector<std::string> runner;
    // The program under test.
    std::string program;
    // What the runner needs in the environment.
    std::vector<std::string> env;
    // How the status lines (the C runtime's channel) show on the screen.
    Spelling status_text = ConsoleText;
    // How long the first screen may take (a start is the step a loaded machine or a sanitizer's
    // build stretches most), and any other reply.
    std::chrono::milliseconds first_screen = std::chrono::seconds(30);
    std::chrono::milliseconds reply = std::chrono::seconds(10);
    // How long the screen is read between two reads of a client's echo.
    std::chrono::milliseconds pump_slice = std::chrono::milliseconds(5);
    // Whether keys wait until the program's console has taken the terminal out of line editing
    // (Wine's console takes it only once the program is running).
    bool wait_for_console = false;
};

// The Linux build of serwer-echo, run by itself.
const char* ProgramPath();
ServerLaunch LinuxServer();

// Bytes 'a'..'z' then 'A'..'Z' then '0'..'9' over and over, so a shifted or lost byte shows.
std::string PatternBytes(size_t n);
// Every byte value, 0x00 to 0xFF, in order.
std::string EveryByteValue();

class ServerTest : public ::testing::Test {
  protected:
    explicit ServerTest(ServerLaunch launch = LinuxServer()) : launch_(std::move(launch)) {}

    // Most tests keep everything they show on one tall screen, so nothing scrolls away.
    static LaunchOptions TallScreen(int rows = 120);
    // A screen of `rows` x 80 with the extra environment.
    static LaunchOptions ScreenOf(int rows, std::vector<std::string> env = {});

    // Starts a program (the launch's program, or another one the runner runs) with its arguments.
    void Start(std::vector<std::string> program, LaunchOptions options = TallScreen());
    // Waits until the program's console reads keys itself.
    void WaitForConsole();
    // Starts the program and waits for the port prompt of its first pass.
    void Launch(LaunchOptions options = TallScreen());
    // Types the port text and Enter into the port field.
    void EnterPort(std::string_view digits);
    void EnterPort(int port);
    // Launch, a free port, and the open's waiting message.
    void StartListening(LaunchOptions options = TallScreen());
    // A client connected to the server's port, optionally from another loopback address.
    TcpClient Connect(const std::string& local_address = "");
    // Sends the bytes and reads exactly as many back; empty on failure.
    std::optional<std::string> RoundTrip(TcpClient& client, std::string_view bytes);
    // Sends the bytes, reads exactly as many back and waits for the report line of their count to
    // be shown `reports` times.
    void ExpectEcho(TcpClient& client, std::string_view bytes, int reports);

    // Exactly n bytes from the client, reading the screen while they come (a program whose
    // terminal is not read stops at its next write).
    std::optional<std::string> Receive(TcpClient& client, size_t n);
    std::optional<std::string> Receive(TcpClient& client, size_t n,
                                       std::chrono::milliseconds timeout);

    // A status text of the program as this screen shows it.
    std::string Status(std::string_view cp852) const {
        return launch_.status_text(cp852);
    }

    // Waits until the screen holds the text at least `times` times.
    bool WaitForCount(std::string_view text, int times);
    bool WaitForCount(std::string_view text, int times, std::chrono::milliseconds timeout);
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
    // The column of the text in its first row (in cells), -1 when it is not shown.
    int ColumnOf(std::string_view text) const;

    TerminalSession& screen() {
        return *session_;
    }
    // For failure messages.
    std::string Dump() const;

    ServerLaunch launch_;
    std::unique_ptr<TerminalSession> session_;
    int port_ = 0;
};

}  // namespace testing_support
