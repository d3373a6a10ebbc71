// A client that sends and never reads its echoes: once both directions of its connection are
// full, the server waits for room to send the echo. Ctrl+C on the terminal and SIGTERM still end
// the program by the signal within kSignalActsWithin (2 s), and the log (standard output,
// redirected) holds every row up to the last exchange that finished.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "reliability_support.h"
#include "support/tcp_client.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using testing_support::TcpClient;

struct Ending {
    const char* name;
    int signal_number;
    bool typed;  // Ctrl+C typed on the terminal rather than sent with kill
};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class StalledClientTest : public ::testing::TestWithParam<Ending> {};

TEST_P(StalledClientTest, TheSignalEndsTheProgramWhileItWaitsToSendToAClientThatDoesNotRead) {
    const Ending& ending = GetParam();
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const std::string log_path = folder.File("log");
    const int port = testing_support::FreeTcpPort();
    // As `serwer-echo --port N > log` in a shell.
    TerminalSession session({"/bin/sh", "-c", "exec \"$0\" --port \"$1\" > \"$2\"", ProgramPath(),
                             std::to_string(port), log_path});
    std::optional<TcpClient> client = TcpClient::Connect(port, "", seconds(30));
    ASSERT_TRUE(client.has_value()) << session.Screen();
    const std::string finished = "the last exchange that finished";
    ASSERT_TRUE(client->SendAll(finished));
    ASSERT_EQ(client->ReceiveExactly(finished.size()), finished);

    // The terminal is read meanwhile, so that only the client holds the server up.
    std::atomic<bool> stuck{false};
    std::size_t sent = 0;
    std::thread filler([&] {
        sent = SendUntilStuck(client->fd(), std::string(65536, 'x'), std::size_t{1} << 30,
                              session.pid());
        stuck = true;
    });
    session.WaitFor([&] { return stuck.load(); }, seconds(90));
    filler.join();
    ASSERT_TRUE(stuck.load());
    ASSERT_GT(sent, 0U);

    const auto signalled = Clock::now();
    if (ending.typed) {
        session.Type("\x03");
    } else {
        session.Signal(ending.signal_number);
    }
    const std::optional<int> status = session.WaitForExit(kSignalActsWithin);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - signalled);
    EXPECT_EQ(status, 128 + ending.signal_number)
        << "after " << took.count() << " ms, " << sent << " bytes sent unread" << DumpOf(session);

    const std::string log = ReadWholeFile(log_path);
    const std::string exchange = finished + "\n" + testing_support::DottedRow() + "\n" +
                                 ReportLine(static_cast<int>(finished.size())) + "\n";
    EXPECT_NE(log.find(exchange), std::string::npos) << log.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Endings, StalledClientTest,
                         ::testing::Values(Ending{"sigterm", SIGTERM, false},
                                           Ending{"ctrl_c", SIGINT, true}),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reliability
