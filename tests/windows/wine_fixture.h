// The Wine suite's fixture: serwer-echo.exe (or the console layer's driver) end to end under Wine,
// through the server-session fixture. Wine's console, started from a terminal, draws the Windows
// console onto it; the harness reads that screen through libvterm and types keys that Wine turns
// into console input events. Clients are real TCP clients on loopback.
//
// What Wine shows differently from a Windows console, and what these tests therefore expect:
// - Nothing, for the program's text: the console layer writes both channels as Unicode glyphs,
//   which Wine's console shows exactly, in any code page (the suite's Polish locale gives 852;
//   WineEnvironmentWithCodePage437 gives the code page of most consoles outside Central Europe).
// - The console's light grey (7) is Wine's default colour, drawn as the terminal's default.
// - Until the program first reads a key, the terminal is still line-edited by the kernel, so
//   keys are typed only once Wine's console has taken the terminal.
// - Wine's console does not interpret virtual-terminal sequences in a program's output whatever
//   the console mode, so only the mode itself can be
//   read back here.
// - Not shown here, as Wine cannot show them (the Linux suite covers both): Ctrl+C read as the
//   key 3 (Wine's console keeps the terminal's signal keys, so the terminal makes Ctrl+C a
//   SIGINT that ends the program; with them off, Wine's console drops the byte 3), and the
//   broken-connection message after a client's reset (Wine 8 hands the program an orderly end
//   of the stream instead: its server takes the socket's pending error while it polls).
#ifndef SERWER_ECHO_TESTS_WINDOWS_WINE_FIXTURE_H_
#define SERWER_ECHO_TESTS_WINDOWS_WINE_FIXTURE_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "support/screen_texts.h"
#include "support/server_session.h"
#include "support/tcp_client.h"
#include "support/terminal.h"

namespace wine_test {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ConsoleText;
using testing_support::FailedCall;
using testing_support::FreeTcpPort;
using testing_support::HeldPort;
using testing_support::LaunchOptions;
using testing_support::ReportLine;
using testing_support::TcpClient;
using testing_support::TerminalSession;
// The program's texts as it writes them, code page 852; the screen shows them as ConsoleText.
using namespace testing_support::cp852;
using testing_support::kPaletteBrightRed;
using testing_support::kPaletteBrightWhite;
using testing_support::kPaletteDarkGrey;
// Wine draws the console's light grey (7) as the terminal's default colour.
using testing_support::kPaletteDefault;

inline constexpr char kExe[] = SERWER_ECHO_WINDOWS_EXE;
inline constexpr char kConsoleDriver[] = SERWER_ECHO_WINDOWS_CONSOLE_DRIVER;
inline constexpr char kWine[] = SERWER_ECHO_WINE;
inline constexpr char kWineDir[] = SERWER_ECHO_WINE_DIR;

// Wine starts slowly, the more so on a loaded machine.
inline constexpr auto kFirstScreen = seconds(30);
inline constexpr auto kReply = seconds(10);
inline constexpr auto kLongDraw = seconds(120);

// What Wine needs in the environment: the suite's own prefix and Polish locale, no display.
std::vector<std::string> WineEnvironment();
// The same with a locale whose console code page is 437, as in most consoles outside Central
// Europe (C.UTF-8: Wine takes its code pages from the locale).
std::vector<std::string> WineEnvironmentWithCodePage437();

// A program and its arguments (its runner first), started by a shell with standard output
// redirected to the file `log`, for a test that reads what the program writes there.
std::vector<std::string> WithStandardOutputTo(const std::string& log,
                                              const std::vector<std::string>& program);

// serwer-echo.exe under Wine, as the server-session fixture launches it.
testing_support::ServerLaunch WineServer();

// Fails the test at once when the programs or the prefix, which the suite's set-up tests make, are
// not there.
void ExpectWineSetUp();

class WineServerTest : public testing_support::ServerTest {
  protected:
    WineServerTest() : ServerTest(WineServer()) {}
    // The programs and the prefix, which the suite's set-up tests make.
    void SetUp() override;
};

}  // namespace wine_test

#endif  // SERWER_ECHO_TESTS_WINDOWS_WINE_FIXTURE_H_
