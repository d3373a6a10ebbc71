// Checks of the end-to-end test harness itself, against /bin/sh and a tiny echo listener.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    // "hidden" goes to standard output before "shown" goes to the terminal: once "shown" is on
    // the screen, "hidden" would be there too had standard output been the terminal.
    TerminalSession session({"/bin/sh", "-c",
                             "echo \"$(ulimit -n) $(pwd) $FOO $TERM\" >/dev/tty; echo hidden; "
                             "echo shown >/dev/tty; sleep 30"},
                            options);
    EXPECT_TRUE(session.WaitForText("64 /tmp bar xterm-256color")) << session.Screen();
    EXPECT_TRUE(session.WaitForText("shown")) << session.Screen();
    EXPECT_EQ(session.FindRow("hidden"), -1);
    session.Signal(SIGTERM);
    EXPECT_EQ(session.WaitForExit(seconds(10)), 128 + SIGTERM);
}

// ready() is asked every slice even while the child writes nothing. Judged by the shortest gap
// between two asks, not by how many asks fit in a time: a WaitFor that waited the default slice of
// 50 ms, or the whole time-out, between two asks puts at least that much between every two (a
// sleep is never shorter than asked), while at 1 ms slices a busy machine can only make some of
// the 40 gaps longer, never every one of them as long as 50 ms.
TEST(TerminalSessionTest, WaitForAsksAgainEverySliceWhileNothingIsWritten) {
    using Clock = std::chrono::steady_clock;
    TerminalSession session({"/bin/sh", "-c", "sleep 30"});
    std::vector<Clock::time_point> asked;
    EXPECT_TRUE(session.WaitFor(
        [&] {
            asked.push_back(Clock::now());
            return asked.size() > 40;
        },
        seconds(20), milliseconds(1)))
        << "asked " << asked.size() << " times";
    ASSERT_GE(asked.size(), 2U);
    Clock::duration shortest = Clock::duration::max();
    for (std::size_t i = 1; i < asked.size(); ++i) {
        shortest = std::min(shortest, asked[i] - asked[i - 1]);
    }
    const auto shortest_us = std::chrono::duration_cast<std::chrono::microseconds>(shortest);
    EXPECT_LT(shortest_us, milliseconds(50))
        << "shortest gap " << shortest_us.count() << " us between asks";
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
        // Whatever has come each time, until the echo is whole or a generous bound has passed.
        std::string back;
        const auto deadline = std::chrono::steady_clock::now() + seconds(10);
        for (int i = 0; i < 1000 && back.size() < 3 && std::chrono::steady_clock::now() < deadline;
             ++i) {
            back += client->ReceiveAvailable(milliseconds(20));
        }
        EXPECT_EQ(back, "abc");
        client->Reset();
        EXPECT_EQ(client->fd(), -1);
    }
    listener.join();
    EXPECT_EQ(resets.load(), 1);
}

// Not refused while something listens, though its queue fills with the connections made to ask
// (they are never taken): refused once the listener has gone.
TEST(TcpClientTest, WaitUntilRefusedWaitsForTheListenerToGo) {
    std::optional<HeldPort> held;
    held.emplace();
    ASSERT_TRUE(held->listening());
    const int port = held->port();
    EXPECT_FALSE(WaitUntilRefused(port, milliseconds(600)));
    held.reset();
    EXPECT_TRUE(WaitUntilRefused(port, seconds(10)));
}

}  // namespace
}  // namespace testing_support

namespace testing_support {
namespace {

// A listening socket on 0.0.0.0 at a port the kernel picks, with SO_REUSEADDR as serwer-echo's
// sockets have it on Linux; -1 on failure.
int ListenAnywhere(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

TEST(FreeTcpPortTest, PortsComeFromBelowTheEphemeralRangeAndAreNeverHandedOutTwice) {
    int ephemeral_first = 0;
    int ephemeral_last = 0;
    std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(std::fscanf(range, "%d %d", &ephemeral_first, &ephemeral_last), 2);
    std::fclose(range);
    const auto [first, last] = TestPortRange();
    EXPECT_GE(first, 1024);
    EXPECT_LT(last, ephemeral_first);

    std::vector<int> ports;
    for (int i = 0; i < 20; ++i) {
        ports.push_back(FreeTcpPort());
        EXPECT_GE(ports.back(), first);
        EXPECT_LE(ports.back(), last);
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end()) << "a port twice";
    EXPECT_THROW(FreeTcpPortIn(ports[0], ports[0]), std::runtime_error)
        << "handed out again in the same process";
}

// Other suites that run beside this one hold ports of the same range, as many as they like: the
// ports asked for here come from the whole range, never from a narrow window they may have used up.
TEST(FreeTcpPortTest, APortAnotherProcessHoldsIsPassedOver) {
    const auto [first, last] = TestPortRange();
    int ports_pipe[2];
    int release_pipe[2];
    ASSERT_EQ(pipe(ports_pipe), 0);
    ASSERT_EQ(pipe(release_pipe), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Takes three ports and keeps them until the parent is done.
        close(ports_pipe[0]);
        close(release_pipe[1]);
        int taken[3] = {};
        for (int& port : taken) {
            try {
                port = FreeTcpPortIn(first, last);
            } catch (...) {
                port = -1;
            }
        }
        (void)!write(ports_pipe[1], taken, sizeof taken);
        char byte;
        (void)!read(release_pipe[0], &byte, 1);
        _exit(0);
    }
    close(ports_pipe[1]);
    close(release_pipe[0]);
    int theirs[3] = {};
    ASSERT_EQ(read(ports_pipe[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    for (const int their : theirs) {
        ASSERT_GT(their, 0);
        EXPECT_THROW(FreeTcpPortIn(their, their), std::runtime_error)
            << "port " << their << " handed out while the other process holds it";
    }
    // From the lowest of theirs on, each of theirs is passed over for a free one after it.
    const int lowest = *std::min_element(std::begin(theirs), std::end(theirs));
    for (int i = 0; i < 3; ++i) {
        const int ours = FreeTcpPortIn(lowest, last);
        for (const int their : theirs) {
            EXPECT_NE(ours, their) << "a port the other process holds";
        }
    }
    close(release_pipe[1]);
    close(ports_pipe[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

TEST(FreeTcpPortTest, APortInUseOrWithALingeringConnectionIsPassedOver) {
    int listening_port = 0;
    const int listener = ListenAnywhere(&listening_port);
    ASSERT_GE(listener, 0);
    EXPECT_THROW(FreeTcpPortIn(listening_port, listening_port), std::runtime_error)
        << "a port something listens on";

    // The server's end closes first and lingers in TIME_WAIT once the client has closed too.
    std::optional<TcpClient> client = TcpClient::Connect(listening_port);
    ASSERT_TRUE(client.has_value());
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(accepted);
    close(listener);
    EXPECT_TRUE(client->WaitForClose(seconds(5)));
    client->Close();
    EXPECT_THROW(FreeTcpPortIn(listening_port, listening_port), std::runtime_error)
        << "a port whose old connection lingers: Wine's bind refuses it";
}

}  // namespace
}  // namespace testing_support
