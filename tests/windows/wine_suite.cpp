// serwer-echo.exe end to end under Wine. Wine's console, started from a terminal, draws the
// Windows console onto it; the harness reads that screen through libvterm and types keys that
// Wine turns into console input events. Clients are real TCP clients on loopback.
//
// What Wine shows differently from a Windows console, and what these tests therefore expect:
// - Text written through the C runtime (printf, and the echoed client bytes) is converted by
//   Wine's msvcrt as if it were Latin-1 before it reaches the console, so its code page 852
//   letters show as other glyphs (ł, 0x88, is a C1 control the terminal drops). The other
//   channel, ConsolePrint through CONOUT$, shows code page 852 exactly.
// - The console's light grey (7) is Wine's default colour, drawn as the terminal's default.
// - Until the program first reads a key, the terminal is still line-edited by the kernel, so
//   keys are typed only once Wine's console has taken the terminal.
// - Wine's console draws what the C runtime writes a byte at a time, each between its own cursor
//   sequences, so an ESC among the echoed bytes begins no sequence on the terminal; text written
//   in one console write reaches the terminal as it is. It does not interpret virtual-terminal
//   sequences in a program's output whatever the console mode, so only the mode itself can be
//   read back here.
// - Not shown here, as Wine cannot show them (the Linux suite covers both): Ctrl+C read as the
//   key 3 (Wine's console keeps the terminal's signal keys, so the terminal makes Ctrl+C a
//   SIGINT that ends the program; with them off, Wine's console drops the byte 3), and the
//   broken-connection message after a client's reset (Wine 8 hands the program an orderly end
//   of the stream instead: its server takes the socket's pending error while it polls).
#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "support/key_cases.h"
#include "support/tcp_client.h"
#include "support/terminal.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::FreeTcpPort;
using testing_support::LaunchOptions;
using testing_support::TcpClient;
using testing_support::TerminalSession;

constexpr char kExe[] = SERWER_ECHO_WINDOWS_EXE;
constexpr char kConsoleDriver[] = SERWER_ECHO_WINDOWS_CONSOLE_DRIVER;
constexpr char kWine[] = SERWER_ECHO_WINE;
constexpr char kWineDir[] = SERWER_ECHO_WINE_DIR;

// Wine starts slowly, the more so on a loaded machine.
constexpr auto kFirstScreen = seconds(30);
constexpr auto kReply = seconds(10);
constexpr auto kLongDraw = seconds(120);

// The program's texts as it writes them: code page 852 bytes.
constexpr std::string_view kTitle = "Serwer ECHO  ::  Quellmar";
constexpr std::string_view kBannerText = "SERWER US\x9DUGI ECHO";
constexpr std::string_view kSingleThreaded = "jednow\xA5tkowy";
constexpr std::string_view kPortPrompt = "Podaj numer portu:";
constexpr std::string_view kRestartPrompt =
    ":: Wci\x98nij ESC aby zako\xE4"
    "czy\x86 lub inny klawisz aby zrestartowa\x86 ::";
constexpr std::string_view kLoaded =
    "Biblioteka Winsock za\x88"
    "adowana!";
constexpr std::string_view kUnloaded =
    "Biblioteka Winsock wy\x88"
    "adowana!";
constexpr std::string_view kWaiting =
    "Rozpocz\xA9to oczekiwanie na po\x88\xA5"
    "czenie...";
constexpr std::string_view kListening = "Rozpocz\xA9to nas\x88uchiwanie...";
constexpr std::string_view kAccepted =
    "Zaakceptowano po\x88\xA5"
    "czenie z klientem:";
constexpr std::string_view kEnded =
    "Zako\xE4"
    "czono po\x88\xA5"
    "czenie z klientem.";
constexpr std::string_view kBroken =
    "Po\x88\xA5"
    "czenie z klientem zosta\x88o zerwane!";
constexpr std::string_view kWaitingNext =
    "Trwa oczekiwanie na nowe po\x88\xA5"
    "czenie...";
constexpr std::string_view kSocketClosed = "Gniazdo zamkni\xA9te!";
constexpr char kShade = '\xB1';
constexpr char kRule = '\xC4';

constexpr int kWsaAddressInUse = 10048;

// Palette indexes of the console colours on the terminal.
constexpr int kPaletteDefault = -1;  // Wine draws the console's light grey (7) so
constexpr int kPaletteDarkGrey = 8;
constexpr int kPaletteBrightRed = 9;
constexpr int kPaletteBrightWhite = 15;

std::string Convert(std::string_view bytes, const char* from) {
    iconv_t converter = iconv_open("UTF-8", from);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "no iconv conversion from " << from;
        return {};
    }
    std::string in(bytes);
    std::string out(in.size() * 4 + 4, '\0');
    char* in_at = in.data();
    size_t in_left = in.size();
    char* out_at = out.data();
    size_t out_left = out.size();
    if (iconv(converter, &in_at, &in_left, &out_at, &out_left) == static_cast<size_t>(-1)) {
        ADD_FAILURE() << "iconv from " << from << " failed";
    }
    iconv_close(converter);
    out.resize(out.size() - out_left);
    return out;
}

// What ConsolePrint's code page 852 text looks like on the screen.
std::string ConsoleText(std::string_view cp852) {
    return Convert(cp852, "CP852");
}

// What the C runtime's code page 852 text looks like on the screen under Wine: each byte as the
// Latin-1 character of that value. Of those, the C1 controls (0x80-0x9F) reach the terminal as
// characters that libvterm gives a width of -1: the cursor steps back, and the next character
// covers the one before the control.
std::string CrtText(std::string_view cp852) {
    std::string kept;
    for (const char c : cp852) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 || byte > 0x9F) {
            kept += c;
        } else if (!kept.empty()) {
            kept.pop_back();
        }
    }
    return Convert(kept, "ISO-8859-1");
}

std::string ReportLine(int count) {
    return CrtText(
        "Odebrano i odes\x88"
        "ano " +
        std::to_string(count) + " bajt\xA2w");
}

std::string FailedCall(std::string_view name, int error) {
    return CrtText("Funkcja " + std::string(name) +
                   "() zako\xE4"
                   "czona b\x88\xA9"
                   "dem nr [" +
                   std::to_string(error) + "]");
}

std::string AllByteValues() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

std::vector<std::string> WineEnvironment() {
    const std::string dir = kWineDir;
    return {"WINEPREFIX=" + dir + "/prefix", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
            // Wine takes the console's code page from the locale: Polish gives 852.
            "LOCPATH=" + dir + "/locale", "LANG=pl_PL.UTF-8", "LC_ALL=pl_PL.UTF-8",
            "DISPLAY=", "WAYLAND_DISPLAY="};
}

// A listening socket on 127.0.0.1 that keeps a port busy.
class BusyPort {
  public:
    BusyPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot hold a port: errno " << errno;
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~BusyPort() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    int port() const {
        return port_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class WineServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The windows.build_exe test builds both programs before any test here runs.
        ASSERT_TRUE(Exists(kExe)) << kExe << " is not built: the windows.build_exe test builds it";
        ASSERT_TRUE(Exists(kConsoleDriver))
            << kConsoleDriver << " is not built: the windows.build_exe test builds it";
        ASSERT_TRUE(Exists(std::string(kWineDir) + "/prefix/system.reg"))
            << "no Wine prefix in " << kWineDir << ": the windows.prepare_wine test makes it";
    }

    // Starts a Windows program under Wine on a tall terminal, so that everything a test shows
    // stays on one screen.
    void Start(std::vector<std::string> program) {
        LaunchOptions options;
        options.rows = 120;
        options.env = WineEnvironment();
        program.insert(program.begin(), kWine);
        session_ = std::make_unique<TerminalSession>(std::move(program), options);
    }

    // Waits for Wine's console to take the terminal: before that, the kernel would line-edit
    // what is typed.
    void WaitForWineConsole() {
        ASSERT_TRUE(
            screen().WaitFor([&] { return (screen().SlaveMode().c_lflag & ICANON) == 0; }, kReply))
            << "Wine's console did not take the terminal\n"
            << Dump();
    }

    // Starts the program under Wine, waits for the port prompt of its first pass and for Wine's
    // console to take the terminal.
    void Launch() {
        Start({kExe});
        ASSERT_TRUE(screen().WaitForText(kPortPrompt, kFirstScreen)) << Dump();
        WaitForWineConsole();
    }

    void EnterPort(int port) {
        screen().Type(std::to_string(port) + "\r");
    }

    // Launch, a free port, and the open's waiting message.
    void StartListening() {
        Launch();
        if (HasFatalFailure()) {
            return;
        }
        port_ = FreeTcpPort();
        EnterPort(port_);
        ASSERT_TRUE(WaitForCount(CrtText(kWaiting), 1)) << Dump();
    }

    TcpClient Connect() {
        std::optional<TcpClient> client = TcpClient::Connect(port_, "", kReply);
        if (!client) {
            // The test fails here; the rest of the suite runs on.
            ADD_FAILURE() << "cannot connect to port " << port_ << "\n" << Dump();
            throw std::runtime_error("no connection");
        }
        return std::move(*client);
    }

    // Reads n bytes from the client while keeping the screen pumped: Wine's console writes each
    // echoed byte to the terminal, and stalls the program when nobody reads the terminal.
    std::optional<std::string> Receive(TcpClient& client, size_t n,
                                       std::chrono::milliseconds timeout = kReply) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received.size() < n && std::chrono::steady_clock::now() < deadline) {
            screen().Pump(milliseconds(20));
            received += client.ReceiveAvailable(milliseconds(20));
        }
        if (received.size() != n) {
            ADD_FAILURE() << "received " << received.size() << " of " << n << " bytes";
            return std::nullopt;
        }
        return received;
    }

    // Sends the bytes, reads exactly as many back and waits for the report line of `count`
    // to be shown `reports` times.
    void ExpectEcho(TcpClient& client, std::string_view bytes, int reports) {
        ASSERT_TRUE(client.SendAll(bytes));
        const std::optional<std::string> back = Receive(client, bytes.size());
        ASSERT_TRUE(back.has_value()) << Dump();
        EXPECT_EQ(*back, bytes);
        EXPECT_TRUE(WaitForCount(ReportLine(static_cast<int>(bytes.size())), reports)) << Dump();
    }

    bool WaitForCount(const std::string& text, int times,
                      std::chrono::milliseconds timeout = kReply) {
        return screen().WaitFor([&] { return screen().CountOf(text) >= times; }, timeout);
    }

    // The rows holding the text, top to bottom.
    std::vector<int> RowsWith(std::string_view text) const {
        std::vector<int> rows;
        for (int row = 0; row < session_->rows(); ++row) {
            if (session_->Row(row).find(text) != std::string::npos) {
                rows.push_back(row);
            }
        }
        return rows;
    }

    // The column of the text in its first row (in cells), -1 when it is not shown.
    int ColumnOf(std::string_view text) const {
        const int row = session_->FindRow(text);
        if (row < 0) {
            return -1;
        }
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

    TerminalSession& screen() {
        return *session_;
    }

    std::string Dump() const {
        return session_ ? "--- screen ---\n" + session_->Screen() : std::string("no session");
    }

    std::unique_ptr<TerminalSession> session_;
    int port_ = 0;
};

TEST_F(WineServerTest, ShowsTitleBannerAndTheFirstPassInItsColours) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(screen().Title(), kTitle);

    // The banner goes through the console device: code page 852 exactly.
    const int banner = screen().FindRow(ConsoleText(kBannerText));
    ASSERT_GE(banner, 0) << Dump();
    EXPECT_EQ(screen().Row(banner),
              std::string(16, ' ') + ConsoleText(std::string(6, kShade)) + "  " +
                  ConsoleText(std::string(4, kShade)) + "  " + ConsoleText(std::string(2, kShade)) +
                  "  " + ConsoleText(std::string(2, kShade)) + "  " +
                  ConsoleText(std::string(4, kShade)) + "    " + ConsoleText(kBannerText));
    EXPECT_EQ(screen().FindRow(ConsoleText(kSingleThreaded)), banner + 1) << Dump();
    EXPECT_EQ(screen().FindRow("maj 2004"), banner + 4) << Dump();

    // The first status line: a dark grey stamp, the message at column 16.
    const int loaded = screen().FindRow(CrtText(kLoaded));
    ASSERT_GT(loaded, banner) << Dump();
    const std::string row = screen().Row(loaded);
    EXPECT_TRUE(std::regex_match(row, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\."
                                                 "[0-9]{3} " +
                                                 CrtText("\xAF\xAF") + " +" + CrtText(kLoaded))))
        << row;
    EXPECT_EQ(ColumnOf(CrtText(kLoaded)), 16);
    EXPECT_EQ(screen().CellAt(loaded, 0).fg, kPaletteDarkGrey);
    EXPECT_EQ(screen().CellAt(loaded, 16).fg, kPaletteDefault);

    EXPECT_EQ(screen().FindRow(kPortPrompt), loaded + 1);
    EXPECT_EQ(ColumnOf(kPortPrompt), 16);
}

TEST_F(WineServerTest, PortFieldTakesDigitsOnlyAndAtMostFive) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    port_ = FreeTcpPort();
    const std::string digits = std::to_string(port_);
    ASSERT_EQ(digits.size(), 5U);

    // Enter on an empty field, letters, an arrow key and a Polish letter are all ignored;
    // Backspace (sent as DEL by the terminal) takes the last digit back.
    screen().Type("\r");
    screen().Type("x");
    screen().Type("\033[A");
    screen().Type("\xC4\x85");  // ą
    screen().Type("7\x7f");
    screen().Type(digits.substr(0, 4));
    const int field_row = screen().FindRow(kPortPrompt);
    ASSERT_TRUE(screen().WaitFor(
        [&] { return screen().Row(field_row).ends_with(": " + digits.substr(0, 4)); }, kReply))
        << Dump();

    // The fifth digit fills the field; a sixth turns its last cell into the spinner.
    screen().Type(digits.substr(4) + "9");
    ASSERT_TRUE(screen().WaitFor(
        [&] { return screen().Row(field_row).ends_with(": " + digits.substr(0, 4) + "|"); },
        kReply))
        << Dump();
    screen().Type("9");
    ASSERT_TRUE(screen().WaitFor(
        [&] { return screen().Row(field_row).ends_with(": " + digits.substr(0, 4) + "/"); },
        kReply))
        << Dump();

    // Enter shows the last digit again and opens the port the five digits name.
    screen().Type("\r");
    ASSERT_TRUE(WaitForCount(CrtText(kWaiting), 1)) << Dump();
    EXPECT_TRUE(screen().Row(field_row).ends_with(": " + digits)) << Dump();
    TcpClient client = Connect();
    ExpectEcho(client, "port field", 1);
}

TEST_F(WineServerTest, EchoesEveryByteValueExactly) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    TcpClient client = Connect();
    // The C runtime writes a message a byte at a time: wait for its last line.
    ASSERT_TRUE(WaitForCount(CrtText(kAccepted), 1)) << Dump();
    EXPECT_TRUE(screen().WaitForText(std::string(16, ' ') + "- adres: 127.0.0.1", kReply))
        << Dump();
    EXPECT_TRUE(screen().WaitForText(std::string(16, ' ') + "- nazwa: ", kReply)) << Dump();

    // Plain text first: the red rule before the data, the data and the report in bright white.
    ExpectEcho(client, "kolory", 1);
    ASSERT_FALSE(HasFatalFailure());
    const int report = screen().FindRow(ReportLine(6));
    ASSERT_GE(report, 0) << Dump();
    EXPECT_EQ(screen().Row(report - 2), "kolory");
    EXPECT_EQ(screen().CellAt(report - 2, 0).fg, kPaletteBrightWhite);
    EXPECT_EQ(screen().Row(report - 1), std::string(80, '.'));
    EXPECT_EQ(screen().CellAt(report, 0).fg, kPaletteBrightWhite);
    const std::string rule = ConsoleText(std::string(80, kRule));
    EXPECT_TRUE(screen().WaitFor([&] { return screen().Row(report + 1) == rule; }, kReply))
        << Dump();
    EXPECT_EQ(screen().CellAt(report + 1, 0).fg, kPaletteBrightRed);
    EXPECT_EQ(screen().CellAt(report + 1, 79).fg, kPaletteBrightRed);
    EXPECT_EQ(screen().Row(report - 3), rule);
    EXPECT_EQ(screen().Row(report - 4), screen().Row(screen().FindRow(CrtText(kListening))));

    // Every byte value comes back as it was sent. (What the screen makes of the control bytes
    // among them is up to the console; only the report is checked there.)
    ExpectEcho(client, AllByteValues(), 1);
    ASSERT_FALSE(HasFatalFailure());

    // A larger send than one receive takes comes back whole, over several exchanges. The second
    // receive waits until the first chunk is on the screen, which Wine's console draws a
    // character at a time: seconds, or more on a loaded machine.
    std::string large;
    for (int i = 0; i < 6000; ++i) {
        large += static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(client.SendAll(large));
    const std::optional<std::string> back = Receive(client, large.size(), kLongDraw);
    ASSERT_TRUE(back.has_value()) << Dump();
    EXPECT_EQ(*back, large);
}

TEST_F(WineServerTest, ZeroBytesComeBackWithTheRest) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    TcpClient client = Connect();
    const std::vector<std::string> chunks = {std::string("\0", 1), std::string("ab\0\0cd\0", 7),
                                             std::string("\0zero\0first", 11)};
    int exchanges = 0;
    for (const std::string& chunk : chunks) {
        ExpectEcho(client, chunk, 1);
        ASSERT_FALSE(HasFatalFailure());
        ++exchanges;
        EXPECT_TRUE(WaitForCount(CrtText(kListening), exchanges + 1)) << Dump();
    }
}

TEST_F(WineServerTest, ReportsAnEndedConnectionAndServesTheNextClient) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    {
        TcpClient first = Connect();
        ExpectEcho(first, "first", 1);
        first.Close();
        ASSERT_TRUE(WaitForCount(CrtText(kWaitingNext), 1)) << Dump();
        EXPECT_EQ(screen().FindRow(CrtText(kWaitingNext)), screen().FindRow(CrtText(kEnded)) + 1)
            << Dump();
    }
    {
        // Wine reads a reset connection as an orderly close (see below); either way the server
        // reports the end and waits for the next client.
        TcpClient second = Connect();
        ExpectEcho(second, "second", 1);
        second.Reset();
        ASSERT_TRUE(WaitForCount(CrtText(kWaitingNext), 2)) << Dump();
        EXPECT_EQ(screen().CountOf(CrtText(kEnded)) + screen().CountOf(CrtText(kBroken)), 2);
    }
    TcpClient third = Connect();
    ExpectEcho(third, "third", 2);  // the first client's report has the same count
    EXPECT_EQ(screen().CountOf(CrtText(kAccepted)), 3);
}

// A client that resets while it waits in the queue leaves a dead connection there, which
// accept then fails on (Windows: 10054; Wine: 10057, from its own getpeername on it). That error
// concerns only that client: nothing is shown for it and the next client is served. The first
// client holds the server in its service loop, so that the second one is queued and reset
// before any accept can take it.
TEST_F(WineServerTest, PassesOverAClientThatResetInTheQueue) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    TcpClient first = Connect();
    ExpectEcho(first, "first", 1);
    ASSERT_FALSE(HasFatalFailure());
    {
        TcpClient queued = Connect();
        queued.Reset();
    }
    first.Close();
    ASSERT_TRUE(WaitForCount(CrtText(kWaitingNext), 1)) << Dump();

    std::optional<TcpClient> next = TcpClient::Connect(port_, "", kReply);
    ASSERT_TRUE(next.has_value()) << "the server no longer listens\n" << Dump();
    ExpectEcho(*next, "next", 1);
    EXPECT_EQ(screen().CountOf(CrtText(kAccepted)), 2) << Dump();
    EXPECT_EQ(screen().FindRow("Funkcja accept()"), -1) << Dump();
    EXPECT_EQ(screen().CountOf(ConsoleText(kRestartPrompt)), 0) << Dump();
}

// Sequences that would set the title, clear the screen or reset the terminal, if they reached it
// whole. They come back byte for byte and change nothing the operator sees.
TEST_F(WineServerTest, ClientBytesLeaveTheTitleAndTheScreenAlone) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    TcpClient client = Connect();
    const std::string hostile =
        "\x1b]0;przejety\x07\x1b]2;przejety\x1b\\\x1b[2J\x1b[3J\x1b[H\x1b[?1049h\x1b"
        "c\x1b[41mfalszywy wiersz\x1b[0m";
    ExpectEcho(client, hostile, 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(screen().Title(), kTitle);
    EXPECT_FALSE(screen().AltScreen());
    EXPECT_GE(screen().FindRow(ConsoleText(kBannerText)), 0) << Dump();
    EXPECT_GE(screen().FindRow(CrtText(kLoaded)), 0) << Dump();
    EXPECT_GE(screen().FindRow(kPortPrompt), 0) << Dump();
    const int row = screen().FindRow("falszywy wiersz");
    ASSERT_GE(row, 0) << Dump();
    EXPECT_EQ(screen().CellAt(row, ColumnOf("falszywy wiersz")).bg, kPaletteDefault) << Dump();
}

TEST_F(WineServerTest, PortInUseShowsWinsockErrorClosesAndOffersRestart) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    BusyPort busy;
    EnterPort(busy.port());
    ASSERT_TRUE(WaitForCount(ConsoleText(kRestartPrompt), 1)) << Dump();

    const int created = screen().FindRow("Gniazdo utworzone [socket #");
    ASSERT_GE(created, 0) << Dump();
    EXPECT_EQ(screen().Row(created + 1),
              std::string(16, ' ') + FailedCall("bind", kWsaAddressInUse));
    EXPECT_EQ(screen().FindRow(CrtText(kSocketClosed)), created + 2) << Dump();
    EXPECT_EQ(screen().FindRow(CrtText(kUnloaded)), created + 3) << Dump();
    EXPECT_EQ(screen().FindRow(ConsoleText(kRestartPrompt)), created + 6) << Dump();
    EXPECT_EQ(ColumnOf(ConsoleText(kRestartPrompt)), 6);
}

TEST_F(WineServerTest, AnyKeyRestartsAndEscEndsWithStatus27) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    BusyPort busy;
    const std::string prompt = ConsoleText(kRestartPrompt);

    // A letter and an arrow key (an extended key, whose held code the next port field reads and
    // ignores) each start a new pass; title and banner are not repeated. The digit typed next is
    // the new field's first: the field showed nothing for the held code.
    const std::vector<std::string> restart_keys = {"x", "\033[B"};
    const std::string port_text = std::to_string(busy.port());
    int passes = 1;
    for (const std::string& key : restart_keys) {
        SCOPED_TRACE(testing::PrintToString(key));
        EnterPort(busy.port());
        ASSERT_TRUE(WaitForCount(prompt, passes)) << Dump();
        screen().Type(key);
        ++passes;
        ASSERT_TRUE(WaitForCount(std::string(kPortPrompt), passes)) << Dump();
        EXPECT_EQ(screen().CountOf(CrtText(kLoaded)), passes);
        EXPECT_EQ(screen().CountOf(ConsoleText(kBannerText)), 1);
        screen().Type(port_text.substr(0, 1));
        const std::string first_digit_shown =
            std::string(16, ' ') + std::string(kPortPrompt) + " " + port_text.substr(0, 1);
        EXPECT_TRUE(screen().WaitFor([&] {
            const std::vector<int> rows = RowsWith(kPortPrompt);
            return static_cast<int>(rows.size()) == passes &&
                   screen().Row(rows.back()) == first_digit_shown;
        })) << Dump();
        screen().Type("\x7f");  // Backspace: the digit goes again, for the whole port below
        EXPECT_TRUE(screen().WaitFor([&] {
            const std::vector<int> rows = RowsWith(kPortPrompt);
            return screen().Row(rows.back()) == std::string(16, ' ') + std::string(kPortPrompt);
        })) << Dump();
    }

    EnterPort(busy.port());
    ASSERT_TRUE(WaitForCount(prompt, passes)) << Dump();
    screen().Type("\033");
    EXPECT_EQ(screen().WaitForExit(kReply), 27) << Dump();
}

TEST_F(WineServerTest, KeysTypedWhileTheServerIsBusyWaitForTheNextRead) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    BusyPort busy;
    port_ = FreeTcpPort();
    // All at once: the busy port fails, the restart key and the next port wait in the console's
    // input until the program reads them.
    screen().Type(std::to_string(busy.port()) + "\rx" + std::to_string(port_) + "\r");
    ASSERT_TRUE(WaitForCount(CrtText(kWaiting), 1)) << Dump();
    EXPECT_EQ(screen().CountOf(ConsoleText(kRestartPrompt)), 1);
    TcpClient client = Connect();
    ExpectEcho(client, "queued", 1);
}

// With no console at all, the program still runs its first steps; the port field then has no
// input to read and says so on standard error, ending with status 1.
TEST_F(WineServerTest, WithoutAConsoleTheFirstKeyReadEndsWithStatus1) {
    const std::string dir = std::string(kWineDir) + "/no-console";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string command;
    for (const std::string& entry : WineEnvironment()) {
        command += "'" + entry + "' ";
    }
    command = "env " + command + "setsid timeout 120 '" + std::string(kWine) + "' '" + kExe +
              "' </dev/null >'" + dir + "/stdout' 2>'" + dir + "/stderr'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);

    auto read = [](const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // Standard output is a file: the C runtime writes the bytes as they are, code page 852.
    EXPECT_NE(read(dir + "/stdout").find(std::string(kLoaded) + "\r\n"), std::string::npos);
    EXPECT_EQ(read(dir + "/stderr"),
              "serwer-echo: a console is needed (cannot open CONIN$) / potrzebna jest konsola (nie "
              "mo\xBEna otworzy\x86 CONIN$)\r\n");
}

// A log that cannot be written: a pipe whose reader has gone, a full disk. The C runtime's write
// of standard output fails; the server serves on and the console says so once, with the number
// as on Linux.
struct BrokenLog {
    const char* name;
    const char*
        shell_command;  // runs "$0" (Wine) with "$1" (the program), standard output elsewhere
    int error;
};

void PrintTo(const BrokenLog& log, std::ostream* out) {
    *out << log.name;
}

class WineBrokenLogTest : public WineServerTest, public ::testing::WithParamInterface<BrokenLog> {};

TEST_P(WineBrokenLogTest, ServerServesOnAndSaysSoOnceOnTheConsole) {
    const BrokenLog& log = GetParam();
    LaunchOptions options;
    options.rows = 120;
    options.env = WineEnvironment();
    session_ = std::make_unique<TerminalSession>(
        std::vector<std::string>{"/bin/sh", "-c", log.shell_command, kWine, kExe}, options);
    ASSERT_TRUE(screen().WaitForText(kPortPrompt, kFirstScreen)) << Dump();
    WaitForWineConsole();
    ASSERT_FALSE(HasFatalFailure());
    port_ = FreeTcpPort();
    EnterPort(port_);

    // Redirected, the C runtime writes standard output 4096 bytes at a time: clients with more
    // than that until a write has failed.
    const std::string line =
        "Zapis na standardowe wyj\u015bcie zako\u0144czony b\u0142\u0119dem nr [" +
        std::to_string(log.error) + "], dziennik przerwany";
    auto echo = [&](const std::string& bytes) {
        TcpClient client = Connect();
        ASSERT_TRUE(client.SendAll(bytes));
        const std::optional<std::string> back = Receive(client, bytes.size());
        ASSERT_TRUE(back.has_value()) << Dump();
        EXPECT_EQ(*back, bytes);
    };
    for (int client = 0; client < 5 && screen().FindRow(line) < 0; ++client) {
        ASSERT_NO_FATAL_FAILURE(echo(std::string(12000, 'a')));
        screen().WaitForText(line, seconds(2));
    }
    ASSERT_GE(screen().FindRow(line), 0) << Dump();
    EXPECT_EQ(screen().Row(screen().FindRow(line)), line) << Dump();

    // Two more clients, served as ever, and the line is not shown again.
    ASSERT_NO_FATAL_FAILURE(echo(std::string(12000, 'b')));
    ASSERT_NO_FATAL_FAILURE(echo("po awarii dziennika"));
    screen().Pump(milliseconds(500));
    EXPECT_EQ(screen().CountOf(line), 1) << Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Logs, WineBrokenLogTest,
    ::testing::Values(BrokenLog{"reader_gone", "\"$0\" \"$1\" | head -c 10 >/dev/null", 32},
                      BrokenLog{"disk_full", "exec \"$0\" \"$1\" > /dev/full", 28}),
    [](const ::testing::TestParamInfo<BrokenLog>& info) { return std::string(info.param.name); });

// The console layer on its own: console_driver.exe, built with serwer-echo.exe.
class WineConsoleLayerTest : public WineServerTest {
  protected:
    // The codes the driver has printed, one "KEY n" row each, top to bottom.
    std::vector<int> KeyCodes() const {
        std::vector<int> codes;
        for (int row = 0; row < session_->rows(); ++row) {
            const std::string text = session_->Row(row);
            if (text.rfind("KEY ", 0) == 0) {
                codes.push_back(std::atoi(text.c_str() + 4));
            }
        }
        return codes;
    }

    // The number after `label` in the first row that holds it, -1 when there is none.
    long NumberAfter(std::string_view label) const {
        const int row = session_->FindRow(label);
        if (row < 0) {
            return -1;
        }
        const std::string text = session_->Row(row);
        return std::strtol(text.c_str() + text.find(label) + label.size(), nullptr, 10);
    }
};

// The keys of the table both sides are checked with, typed on the terminal: Wine's console
// turns each key's sequence into the console's key event, and ReadKey gives the codes the Linux
// side gives for the same sequence. Not typed: Ctrl+C, which Wine makes a signal (see above), and
// CSI u, which Wine's console does not decode.
TEST_F(WineConsoleLayerTest, KeysTypedOnTheTerminalGiveTheCodesOfTheKeyTable) {
    Start({kConsoleDriver, "keys"});
    ASSERT_TRUE(screen().WaitForText("KEYS", kFirstScreen)) << Dump();
    WaitForWineConsole();
    ASSERT_FALSE(HasFatalFailure());

    std::vector<int> expected;
    for (const testing_support::KeyCase& key : testing_support::KeyCases()) {
        const std::string_view name = key.name;
        if (!key.terminal || name == "Ctrl+C" || name.find("CSI u") != std::string_view::npos) {
            continue;
        }
        // One key at a time: a lone ESC is the Esc key only when nothing follows it at once.
        screen().Type(std::string(*key.terminal));
        expected.insert(expected.end(), key.codes.begin(), key.codes.end());
        // Wine draws a character at a time: a row may still be short of its last digit.
        screen().WaitFor([&] { return KeyCodes() == expected; }, kReply);
        ASSERT_EQ(KeyCodes(), expected) << key.name << "\n" << Dump();
    }
    screen().Type("q");
    EXPECT_EQ(screen().WaitForExit(kReply), 0) << Dump();
}

// A console key event as the driver takes it on its command line.
std::string EventArgument(const testing_support::ConsoleKeyEvent& event) {
    return std::to_string(event.virtual_key) + "," + std::to_string(event.scan_code) + "," +
           std::to_string(event.character) + "," + std::to_string(event.control_state) + "," +
           (event.down ? "1" : "0");
}

// Every key event of the table both sides are checked with, put into the console's input as if
// typed: ReadKey gives the codes the Linux side gives for the same key, a key without a character
// that the table does not know gives 0 and 255 (never its scan code), and keys going up, modifier
// and lock keys alone give nothing.
TEST_F(WineConsoleLayerTest, KeyEventsGiveTheCodesOfTheKeyTable) {
    std::vector<testing_support::KeyCase> cases;
    std::vector<std::string> program = {kConsoleDriver, "inject"};
    for (const testing_support::KeyCase& key : testing_support::KeyCases()) {
        if (key.event) {
            cases.push_back(key);
            program.push_back(EventArgument(*key.event));
        }
    }
    Start(program);
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string label = "CASE ";
        label += std::to_string(i);
        label += ':';
        std::string expected = label;
        for (const int code : cases[i].codes) {
            expected += ' ';
            expected += std::to_string(code);
        }
        const int row = screen().FindRow(label);
        ASSERT_GE(row, 0) << cases[i].name << "\n" << Dump();
        EXPECT_EQ(screen().Row(row), expected) << cases[i].name;
    }
}

// The port field reads every key without a character and changes nothing for it: between a typed
// 1 and 2, no such key adds a digit, deletes one or ends the field.
TEST_F(WineConsoleLayerTest, KeysWithoutACharacterLeaveThePortFieldAsItIs) {
    std::vector<std::string> program = {kConsoleDriver, "field"};
    for (const testing_support::KeyCase& key : testing_support::KeyCases()) {
        if (key.event && key.codes.size() != 1) {
            program.push_back(EventArgument(*key.event));
        }
    }
    Start(program);
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    EXPECT_GE(screen().FindRow("TEXT=[12]"), 0) << Dump();
    EXPECT_GE(screen().FindRow("Podaj numer portu: 12"), 0) << Dump();
}

// The console's virtual-terminal processing is off while a program of the layer runs, and its
// mode is back at exit with every other bit as it was. The driver turns the processing on, runs
// itself in the same console ("mode": the modes of CONOUT$ and standard output as main sees them)
// and reads the mode again once that child has ended.
TEST_F(WineConsoleLayerTest, TerminalProcessingIsOffWhileRunningAndBackAtExit) {
    constexpr long kTerminalProcessing = 0x4;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    Start({kConsoleDriver, "spawn"});
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    const long before = NumberAfter("BEFORE ");
    ASSERT_GE(before, 0) << Dump();
    ASSERT_NE(before & kTerminalProcessing, 0) << "Wine refused the processing\n" << Dump();
    EXPECT_EQ(NumberAfter("MODE conout="), before & ~kTerminalProcessing) << Dump();
    EXPECT_EQ(NumberAfter(" stdout="), before & ~kTerminalProcessing) << Dump();
    EXPECT_EQ(NumberAfter("AFTER "), before) << Dump();
}

// The console driver's processes under Wine whose command line holds `arguments`.
std::vector<pid_t> DriverProcesses(std::string_view arguments) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("console_driver.exe") != std::string::npos &&
            command.find(arguments) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// The other way a console program ends: Ctrl+C while it reads no key, which under Wine arrives as
// SIGINT and runs the console's control handlers. The child's layer puts the mode back before the
// default handling ends it.
TEST_F(WineConsoleLayerTest, TerminalProcessingIsBackAfterCtrlCEndsTheProgram) {
    constexpr long kTerminalProcessing = 0x4;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    Start({kConsoleDriver, "interrupt"});
    ASSERT_TRUE(screen().WaitForText("CHILD READY", kFirstScreen)) << Dump();
    const long before = NumberAfter("BEFORE ");
    ASSERT_GE(before, 0) << Dump();
    ASSERT_NE(before & kTerminalProcessing, 0) << "Wine refused the processing\n" << Dump();
    const std::vector<pid_t> children = DriverProcesses("wait serwer-echo-driver-ready-");
    ASSERT_EQ(children.size(), 1U) << Dump();
    ASSERT_EQ(kill(children[0], SIGINT), 0);
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    EXPECT_EQ(NumberAfter("AFTER "), before) << Dump();
}

// A key read has the console's input mode at 0 (no echo, no line editing); when the program is
// ended meanwhile by a console control event (Ctrl+Break or closing the window on Windows; under
// Wine, whose console keeps the terminal's signal keys, Ctrl+C as SIGINT), the layer's control
// handler puts the input mode back for whatever runs next in that console.
TEST_F(WineConsoleLayerTest, InputModeIsBackAfterAKeyReadIsEndedByAControlEvent) {
    Start({kConsoleDriver, "interruptread"});
    ASSERT_TRUE(screen().WaitForText("CHILD READING", kFirstScreen)) << Dump();
    const long before = NumberAfter("INPUT BEFORE ");
    ASSERT_GT(before, 0) << Dump();
    const std::vector<pid_t> children = DriverProcesses(" read");
    ASSERT_EQ(children.size(), 1U) << Dump();
    ASSERT_EQ(kill(children[0], SIGINT), 0);
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    EXPECT_NE(NumberAfter("CHILD EXIT "), 6) << "a key ended the read, not the event\n" << Dump();
    EXPECT_EQ(NumberAfter("INPUT AFTER "), before) << Dump();
}

}  // namespace
