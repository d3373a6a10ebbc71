// The conventions a Linux user sets for colour and terminal type: NO_COLOR with a value leaves out
// every colour sequence (an empty one changes nothing), TERM=dumb every colour and title sequence.
// Everything else is as on any terminal.
#include <ostream>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "support/tcp_client.h"

namespace reliability {
namespace {

using testing_support::TcpClient;

struct Convention {
    const char* name;
    std::vector<std::string> env;
    bool colours;
    bool title;
};

void PrintTo(const Convention& convention, std::ostream* out) {
    *out << convention.name;
}

class ColourConventionTest : public ServerTest, public ::testing::WithParamInterface<Convention> {};

TEST_P(ColourConventionTest, ColoursAndTitleFollowTheEnvironment) {
    const Convention& convention = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartListening(ScreenOf(40, convention.env)));
    std::optional<TcpClient> client = TcpClient::Connect(port_);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll("kolory"));
    EXPECT_EQ(client->ReceiveExactly(6), "kolory");
    ASSERT_TRUE(screen().WaitForText(ReportLine(6))) << screen().Screen();

    // Everything else stays: the banner, the status rows, the echo.
    EXPECT_GE(screen().FindRow(kBannerText), 0) << screen().Screen();
    const int loaded = screen().FindRow(kLoaded);
    ASSERT_GE(loaded, 0) << screen().Screen();
    const int echo = screen().FindRow("kolory");
    ASSERT_GE(echo, 0) << screen().Screen();

    const std::string& raw = screen().RawOutput();
    const bool any_colour = raw.find("\x1b[0;") != std::string::npos;
    EXPECT_EQ(any_colour, convention.colours);
    // The stamp in dark grey, the echo after a rule in bright white; or the terminal's own.
    EXPECT_EQ(screen().CellAt(loaded, 0).fg, convention.colours ? 8 : -1);
    EXPECT_EQ(screen().CellAt(echo, 0).fg, convention.colours ? 15 : -1);
    EXPECT_EQ(screen().CellAt(echo, 0).bg, convention.colours ? 0 : -1);

    EXPECT_EQ(screen().Title(), convention.title ? std::string(kTitle) : std::string());
    EXPECT_EQ(raw.find("\x1b]") != std::string::npos, convention.title);
    EXPECT_EQ(raw.find("\x1b[22;0t") != std::string::npos, convention.title);

    client->Close();
    const std::size_t shown_so_far = raw.size();
    screen().Signal(SIGTERM);
    EXPECT_EQ(screen().WaitForExit(std::chrono::seconds(10)), 128 + SIGTERM);
    const std::string tail = screen().RawOutput().substr(shown_so_far);
    EXPECT_EQ(tail.find("\x1b[0m") != std::string::npos, convention.colours) << tail;
    EXPECT_EQ(tail.find("\x1b[23;0t") != std::string::npos, convention.title) << tail;
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ColourConventionTest,
    ::testing::Values(Convention{"plain", {}, true, true},
                      Convention{"no_color", {"NO_COLOR=1"}, false, true},
                      Convention{"no_color_empty", {"NO_COLOR="}, true, true},
                      Convention{"no_color_blank", {"NO_COLOR= "}, false, true},
                      Convention{"term_dumb", {"TERM=dumb"}, false, false},
                      Convention{
                          "term_dumb_and_no_color", {"TERM=dumb", "NO_COLOR=yes"}, false, false}),
    [](const ::testing::TestParamInfo<Convention>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
