// Re-binding a port: a server that ended with a client connected leaves the port's old connection
// lingering (TIME_WAIT), and a new server binds the port at once, as on Windows; a port another
// server listens on is still refused with address-in-use.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/server_session.h"

namespace server_test {
namespace {

using namespace testing_support;

using namespace std::chrono_literals;
using testing_support::TcpClient;
using testing_support::TerminalSession;

constexpr int kAddressInUse = 10048;

// How many TCP sockets on the local port are in the given state (/proc/net/tcp's hex code: 06
// TIME_WAIT, 05 FIN_WAIT2, 0A LISTEN).
int SocketsInState(int port, std::string_view state) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int count = 0;
    for (int i = 0; i < 100'000 && std::getline(table, line); ++i) {
        std::istringstream fields(line);
        std::string slot, local, remote, code;
        fields >> slot >> local >> remote >> code;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || code != state) {
            continue;
        }
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
            ++count;
        }
    }
    return count;
}

TEST_F(ServerTest, PortOfAServerEndedWithAClientConnectedIsBoundAgainAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    std::optional<TcpClient> client = Connect();
    ASSERT_EQ(RoundTrip(*client, "first"), "first");

    // A second server on the same port while the first one listens there: refused.
    TerminalSession second({ProgramPath()}, TallScreen());
    ASSERT_TRUE(second.WaitForText(kPortPrompt)) << DumpOf(second);
    second.Type(std::to_string(port_) + "\r");
    ASSERT_TRUE(second.WaitForText(kRestartPrompt)) << DumpOf(second);
    EXPECT_EQ(second.CountOf(FailedCall("bind", kAddressInUse)), 1) << DumpOf(second);
    EXPECT_EQ(second.CountOf(kWaiting), 0) << DumpOf(second);

    // Ctrl+C ends the first server while it serves; its end of the connection closes first and
    // lingers once the client has closed too.
    screen().Type("\x03");
    ASSERT_EQ(screen().WaitForExit(10s), 128 + SIGINT) << Dump();
    ASSERT_TRUE(client->WaitForClose(5s));
    client.reset();
    ASSERT_TRUE(screen().WaitFor([&] { return SocketsInState(port_, "06") > 0; }, 5s))
        << "no connection lingers in TIME_WAIT on port " << port_;

    // The second server's next pass binds the same port straight away and serves.
    second.Type("x");
    ASSERT_TRUE(second.WaitFor([&] { return second.CountOf(kPortPrompt) == 2; })) << DumpOf(second);
    second.Type(std::to_string(port_) + "\r");
    ASSERT_TRUE(second.WaitForText(kWaiting)) << DumpOf(second);
    EXPECT_EQ(second.CountOf(FailedCall("bind", kAddressInUse)), 1) << DumpOf(second);
    EXPECT_GT(SocketsInState(port_, "06"), 0) << "the old connection still lingers";
    std::optional<TcpClient> next = TcpClient::Connect(port_);
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->SendAll("again"));
    std::optional<std::string> echoed;
    second.WaitFor([&] {
        echoed = next->ReceiveExactly(5, 10ms);
        return echoed.has_value();
    });
    EXPECT_EQ(echoed, "again");
}

}  // namespace
}  // namespace server_test
