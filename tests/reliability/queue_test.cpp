// Clients that connect while another is being served wait in the listening socket's queue (backlog
// 5: Linux completes backlog + 1 handshakes before it stops answering) and are served afterwards,
// one at a time and in the order they came, each with its own accepted message.
#include <string>
#include <vector>

#include "reliability_support.h"
#include "support/tcp_client.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::TcpClient;

constexpr int kQueued = 6;

std::string AddressOf(int queued) {
    return "127.0.0." + std::to_string(queued + 2);
}

class QueueTest : public ServerTest {};

TEST_F(QueueTest, SixClientsWaitingWhileOneIsServedAreServedInTurn) {
    ASSERT_NO_FATAL_FAILURE(StartListening(ScreenOf(200)));
    std::optional<TcpClient> first = TcpClient::Connect(port_);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->SendAll("first"));
    ASSERT_EQ(first->ReceiveExactly(5), "first");

    // Each from its own loopback address, so that the screen tells them apart. None waits for
    // another's handshake; each sends its message as soon as it is connected.
    std::vector<RawClient> queued;
    std::vector<std::string> messages;
    std::vector<bool> sent(kQueued, false);
    for (int i = 0; i < kQueued; ++i) {
        std::optional<RawClient> client = RawClient::StartConnect(port_, AddressOf(i));
        ASSERT_TRUE(client.has_value()) << AddressOf(i);
        queued.push_back(std::move(*client));
        messages.push_back("message of queued client " + std::to_string(i) + " from " +
                           AddressOf(i));
    }
    std::string nothing;
    for (int i = 0; i < kQueued; ++i) {
        if (queued[i].WaitConnected(seconds(2))) {
            sent[i] = queued[i].Exchange(messages[i], 0, nothing);
        }
    }
    screen().Pump(milliseconds(200));
    EXPECT_EQ(screen().CountOf(kAccepted), 1) << screen().Screen();

    first->Close();
    for (int i = 0; i < kQueued; ++i) {
        SCOPED_TRACE(AddressOf(i));
        if (!sent[i]) {
            // A handshake the full queue held back completes once the server takes a client.
            ASSERT_TRUE(queued[i].WaitConnected(seconds(30)));
            ASSERT_TRUE(queued[i].Exchange(messages[i], 0, nothing));
        }
        std::string back;
        ASSERT_TRUE(queued[i].Exchange("", messages[i].size(), back)) << back;
        EXPECT_EQ(back, messages[i]);
        ASSERT_TRUE(screen().WaitFor([&] { return screen().CountOf(kAccepted) == i + 2; }))
            << screen().Screen();
        EXPECT_EQ(screen().CountOf("- adres: " + AddressOf(i)), 1) << screen().Screen();
        if (i + 1 < kQueued) {
            EXPECT_FALSE(queued[i + 1].HasDataNow());  // still waiting for its turn
        }
        queued[i].Close();
    }
    ASSERT_TRUE(screen().WaitFor([&] { return screen().CountOf(kEnded) == kQueued + 1; }))
        << screen().Screen();

    // In order on the screen: each accepted message, then that client's echo, then the next.
    int previous = -1;
    for (int i = 0; i < kQueued; ++i) {
        const int address_row = screen().FindRow("- adres: " + AddressOf(i));
        const int message_row = screen().FindRow(messages[i]);
        EXPECT_GT(address_row, previous) << AddressOf(i);
        EXPECT_GT(message_row, address_row) << AddressOf(i);
        EXPECT_EQ(screen().Row(address_row - 1).find(kAccepted) != std::string::npos, true);
        previous = message_row;
    }
}

}  // namespace
}  // namespace reliability
