// Keys at the restart prompt as a terminal sends them: an arrow whose bytes come apart (as over
// ssh) is another key and starts a new pass; only ESC alone quits.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::TerminalSession;

// The wait after ESC for the rest of a sequence.
constexpr milliseconds kEscapeWait{100};

TEST(RestartPromptTest, ArrowInTwoPiecesRestartsAndEscAloneQuits) {
    // A socket of ours holds the port: the server's bind there fails and its pass goes straight
    // on to the restart prompt.
    HeldPort held;
    ASSERT_TRUE(held.listening());
    testing_support::LaunchOptions options;
    options.rows = 60;
    // A loaded machine may put more than the wait after ESC between the arrow's two pieces, and
    // then the program rightly takes ESC and quits: such a round proves nothing and is run again
    // on a new program (five rounds at most). A gap within half the wait leaves the arrow whole.
    std::unique_ptr<TerminalSession> kept;
    for (int round = 0; round < 5 && !kept; ++round) {
        auto session =
            std::make_unique<TerminalSession>(std::vector<std::string>{ProgramPath()}, options);
        ASSERT_TRUE(session->WaitForText(kPortPrompt)) << session->Screen();
        session->Type(std::to_string(held.port()) + "\r");
        ASSERT_TRUE(session->WaitForText(kRestartPrompt)) << session->Screen();
        ASSERT_TRUE(session->WaitFor([&] { return ReadsKeys(*session); }));

        const auto gap = session->TypeApart("\x1b", "[A", milliseconds(10));  // Up, in two
        if (gap <= kEscapeWait / 2) {
            kept = std::move(session);
        } else {
            std::printf(
                "the pieces came %lld ms apart; run again\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(gap).count()));
        }
    }
    if (!kept) {
        GTEST_SKIP() << "the two pieces never came within " << (kEscapeWait / 2).count()
                     << " ms of each other";
    }
    TerminalSession& session = *kept;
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
