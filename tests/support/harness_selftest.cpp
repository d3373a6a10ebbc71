// Checks of the end-to-end test harness itself, against /bin/sh and a tiny echo listener.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "support/tcp_client.h"
#include "support/terminal.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TerminalSessionTest, ReadsTitleColoursAndExitStatus) {
    TerminalSession session({"/bin/sh", "-c",
                             "printf '\\033]0;hello\\007\\033[91mred\\033[0m plain\\n'; "
                             "printf '\\033[31;42mA\\033[0m\\033[100mB\\033[0m\\n'; exit 3"});
    EXPECT_EQ(session.WaitForExit(seconds(10)), 3);
    EXPECT_EQ(session.Title(), "hello");

    int row = session.FindRow("red plain");
    ASSERT_GE(row, 0) << session.Screen();
    int col = static_cast<int>(session.Row(row).find("red"));
    EXPECT_EQ(session.CellAt(row, col).text, "r");
    EXPECT_EQ(session.CellAt(row, col).fg, 9);
    EXPECT_EQ(session.CellAt(row, col).bg, -1);
    EXPECT_EQ(session.CellAt(row, col + 4).text, "p");
    EXPECT_EQ(session.CellAt(row, col + 4).fg, -1);

    EXPECT_EQ(session.Row(row + 1), "AB");
    EXPECT_EQ(session.CellAt(row + 1, 0).fg, 1);
    EXPECT_EQ(session.CellAt(row + 1, 0).bg, 2);
    EXPECT_EQ(session.CellAt(row + 1, 1).fg, -1);
    EXPECT_EQ(session.CellAt(row + 1, 1).bg, 8);
    EXPECT_EQ(session.CountOf("plain"), 1);
    EXPECT_NE(session.RawOutput().find("\033[91mred"), std::string::npos);
}

TEST(TerminalSessionTest, TypingSizeModesAndAltScreen) {
    LaunchOptions options;
    options.rows = 30;
    options.cols = 100;
    TerminalSession session({"/bin/sh", "-c",
                             "printf '\\033[?1049h'; stty size; read x; printf '\\033[?1049l'; "
                             "echo \"got $x\"; echo zażółć"},
                            options);
    ASSERT_TRUE(session.WaitForText("30 100")) << session.Screen();
    EXPECT_TRUE(session.AltScreen());
    termios mode = session.SlaveMode();
    EXPECT_TRUE(mode.c_lflag & ICANON);
    EXPECT_TRUE(mode.c_lflag & ECHO);
    EXPECT_TRUE(mode.c_iflag & IUTF8);

    session.Type("abc\r");
    ASSERT_TRUE(session.WaitForText("got abc")) << session.Screen();
    EXPECT_EQ(session.WaitForExit(seconds(10)), 0);
    EXPECT_FALSE(session.AltScreen());
    EXPECT_EQ(session.CountOf("30 100"), 0);  // it was on the alternate screen
    int row = session.FindRow("zażółć");
    ASSERT_GE(row, 0) << session.Screen();
    EXPECT_EQ(session.CellAt(row, 2).text, "ż");
    EXPECT_EQ(session.Cursor(), std::make_pair(row + 1, 0));
}

TEST(TerminalSessionTest, AppliesLaunchOptions) {
    LaunchOptions options;
    options.env = {"FOO=bar"};
    options.open_file_limit = 64;
    options.redirect_stdout_to_devnull = true;
    options.working_dir = "/tmp";
    TerminalSession session(
        {"/bin/sh", "-c",
         "echo \"$(ulimit -n) $(pwd) $FOO $TERM\" >/dev/tty; echo hidden; sleep 30"},
        options);
    EXPECT_TRUE(session.WaitForText("64 /tmp bar xterm-256color")) << session.Screen();
    session.Pump(milliseconds(100));
    EXPECT_EQ(session.FindRow("hidden"), -1);
    session.Signal(SIGTERM);
    EXPECT_EQ(session.WaitForExit(seconds(10)), 128 + SIGTERM);
}

TEST(TerminalSessionTest, ThrowsWhenTheProgramCannotStart) {
    EXPECT_THROW(TerminalSession({"/nonexistent/program"}), std::runtime_error);
}

// Accepts `clients` connections one after another on 127.0.0.1:port and echoes each until EOF.
// Counts connections that ended with a reset.
void EchoListener(int port, int clients, std::atomic<int>* resets) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0) {
        close(listener);
        return;
    }
    for (int i = 0; i < clients; ++i) {
        pollfd pfd{listener, POLLIN, 0};
        if (poll(&pfd, 1, 10'000) <= 0)
            break;
        int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            break;
        char buffer[4096];
        for (int step = 0; step < 10'000; ++step) {
            pollfd cfd{client, POLLIN, 0};
            if (poll(&cfd, 1, 10'000) <= 0)
                break;
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got < 0 && errno == ECONNRESET)
                ++*resets;
            if (got <= 0)
                break;
            send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
        }
        close(client);
    }
    close(listener);
}

TEST(TcpClientTest, EchoesClosesAndResets) {
    int port = FreeTcpPort();
    ASSERT_GT(port, 0);
    std::atomic<int> resets = 0;
    std::thread listener([&] {
        std::this_thread::sleep_for(milliseconds(100));  // Connect must retry while refused
        EchoListener(port, 2, &resets);
    });

    {
        std::optional<TcpClient> client = TcpClient::Connect(port);
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->SendAll("hello"));
        EXPECT_EQ(client->ReceiveExactly(5), "hello");
        client->ShutdownWrite();
        EXPECT_TRUE(client->WaitForClose(seconds(10)));
        EXPECT_FALSE(client->PeerReset());
        EXPECT_EQ(client->ReceiveExactly(1, milliseconds(10)), std::nullopt);
    }
    {
        std::optional<TcpClient> client = TcpClient::Connect(port, "127.0.0.2");
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->SendAll("abc"));
        EXPECT_EQ(client->ReceiveAvailable(milliseconds(200)), "abc");
        client->Reset();
        EXPECT_EQ(client->fd(), -1);
    }
    listener.join();
    EXPECT_EQ(resets.load(), 1);
}

}  // namespace
}  // namespace testing_support
