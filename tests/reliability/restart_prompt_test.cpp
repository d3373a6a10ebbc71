// Keys at the restart prompt as a terminal sends them: an arrow whose bytes come apart (as over
// ssh) is another key and starts a new pass; only ESC alone quits.
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "reliability_support.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::TerminalSession;

// A listening socket of ours on a port the kernel picks: the server's bind there fails and its
// pass goes straight on to the restart prompt.
class HeldPort {
  public:
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~HeldPort() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const {
        return port_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

bool ReadsKeys(const TerminalSession& session) {
    return (session.SlaveMode().c_lflag & ISIG) == 0;
}

TEST(RestartPromptTest, ArrowInTwoPiecesRestartsAndEscAloneQuits) {
    HeldPort held;
    ASSERT_GT(held.port(), 0);
    testing_support::LaunchOptions options;
    options.rows = 60;
    TerminalSession session({SERWER_ECHO_PROGRAM}, options);
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    session.Type(std::to_string(held.port()) + "\r");
    ASSERT_TRUE(session.WaitForText(kRestartPrompt)) << session.Screen();
    ASSERT_TRUE(session.WaitFor([&] { return ReadsKeys(session); }));

    session.Type("\x1b");
    session.Pump(milliseconds(10));
    session.Type("[A");  // the rest of Up, 10 ms later
    ASSERT_TRUE(session.WaitFor([&] { return session.CountOf(kPortPrompt) == 2; }))
        << session.Screen();
    EXPECT_EQ(session.WaitForExit(milliseconds(200)), std::nullopt) << "Up is not ESC";

    session.Type(std::to_string(held.port()) + "\r");
    ASSERT_TRUE(session.WaitFor([&] { return session.CountOf(kRestartPrompt) == 2; }))
        << session.Screen();
    ASSERT_TRUE(session.WaitFor([&] { return ReadsKeys(session); }));
    session.Type("\x1b");
    EXPECT_EQ(session.WaitForExit(seconds(10)), 27) << session.Screen();
}

}  // namespace
}  // namespace reliability
