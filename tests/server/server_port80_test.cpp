// A port text that names port 80 without saying "80": leading zeros. (A number past 65535 whose
// low 16 bits are 80 is refused, not cut to fit.) Port 80 is shared by the whole machine, so
// these tests take it in turn.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/server_session.h"

namespace server_test {
namespace {

using namespace testing_support;

using testing_support::TcpClient;

enum class Port80 { kFree, kTaken, kPrivileged };

// Whether the server could bind port 80 on every local address, tried the same way it binds.
Port80 TryPort80() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Port80::kTaken;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int result = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    if (result == 0) {
        return Port80::kFree;
    }
    return error == EACCES || error == EPERM ? Port80::kPrivileged : Port80::kTaken;
}

class Port80Test : public ServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Port80Test, PortTextListensOnPort80) {
    const Port80 before = TryPort80();
    if (before == Port80::kTaken) {
        GTEST_SKIP() << "port 80 is already in use on this machine by another program";
    }
    const std::string text = GetParam();
    ASSERT_NO_FATAL_FAILURE(Launch());
    EnterPort(text);
    const int prompt = screen().FindRow(kPortPrompt);
    if (before == Port80::kPrivileged) {
        // Without the right to bind ports below 1024 the open says so: permission denied. Any port
        // below 1024 gives that refusal, so it cannot show that the text named port 80.
        ASSERT_TRUE(screen().WaitForText(FailedCall("bind", 10013))) << Dump();
        EXPECT_TRUE(screen().WaitForText(kRestartPrompt)) << Dump();
        GTEST_SKIP() << "no right to bind ports below 1024 here: nothing can listen on port 80";
    }
    ASSERT_TRUE(screen().WaitForText(kWaiting)) << Dump();
    EXPECT_EQ(screen().Row(prompt), Indented(std::string(kPortPrompt) + " " + text));

    port_ = 80;
    std::optional<TcpClient> client = TcpClient::Connect(port_);
    ASSERT_TRUE(client.has_value()) << "nothing listens on port 80" << Dump();
    EXPECT_EQ(RoundTrip(*client, "http?"), "http?");
    // The client closes first and the server has seen it, so port 80 is left with nothing that
    // could hold up the next test's bind.
    client->Close();
    EXPECT_TRUE(screen().WaitForText(kEnded)) << Dump();
}

INSTANTIATE_TEST_SUITE_P(Texts, Port80Test, ::testing::Values("0080", "00080"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return "Port_" + std::string(info.param);
                         });

}  // namespace
}  // namespace server_test
