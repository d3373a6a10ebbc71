// The control loop against a scripted socket library and a console that writes both channels to
// standard output: the accept loop's rules, the host name's bound, and how a pass and a client's
// service end. Standard output's text is code page 852; the stamps' times are left out.
#include <optional>
#include <string>
#include <vector>

#include "doubles/fake_clock.h"
#include "doubles/fake_console.h"
#include "doubles/fake_sockets.h"
#include "doubles/output_capture.h"
#include "gtest/gtest.h"
#include "net/endpoint.h"
#include "server/control.h"
#include "support/screen_texts.h"

namespace {

using fake_sockets::AcceptError;
using fake_sockets::Chunk;
using fake_sockets::Client;
using fake_sockets::kLoopback;
using fake_sockets::OutputCapture;
using fake_sockets::TheRecord;
using fake_sockets::TheScript;

constexpr SOCKET kListening = 3;
constexpr SOCKET kClient = 11;

// The messages, byte for byte, as the program writes them.
using testing_support::AsWritten;
using testing_support::CountIn;
namespace cp852 = testing_support::cp852;

const std::string kStamp = "[stamp]";
const std::string kRule = testing_support::RuleRow(AsWritten);
const std::string kSeparator = "\n" + testing_support::DottedRow();
const std::string kListeningMessage = std::string(cp852::kListening) + "\n";
const std::string kEnded =
    std::string(cp852::kEnded) + "\n\t\t" + std::string(cp852::kWaitingNext) + "\n";
const std::string kBroken =
    std::string(cp852::kBroken) + "\n\t\t" + std::string(cp852::kWaitingNext) + "\n";

std::string Accepted(const std::string& address, const std::string& name) {
    return std::string(cp852::kAccepted) + "\n\t\t- adres: " + address + "\n\t\t- nazwa: " + name +
           "\n";
}

std::string FailedCall(const std::string& name, int error) {
    return testing_support::FailedCall(name, error, AsWritten) + "\n";
}

std::string AcceptFailed(int error) {
    return "\n\t\t" + FailedCall("accept", error);
}

std::string Report(int count) {
    return testing_support::ReportLine(count, AsWritten) + "\n";
}

// Whether the text at `at` reads "HH:MM:SS.mmm »»" and a tab.
bool IsStampAt(const std::string& text, std::size_t at) {
    static constexpr char kShape[] = "00:00:00.000 \xAF\xAF\t";
    constexpr std::size_t kLength = sizeof kShape - 1;
    if (text.size() - at < kLength) {
        return false;
    }
    for (std::size_t i = 0; i < kLength; ++i) {
        const char c = text[at + i];
        if (kShape[i] == '0' ? c < '0' || c > '9' : c != kShape[i]) {
            return false;
        }
    }
    return true;
}

// The output with every stamp ("HH:MM:SS.mmm »»" and its tab) as kStamp.
std::string WithStampsMarked(const std::string& output) {
    constexpr std::size_t kStampLength = 16;
    std::string marked;
    std::size_t at = 0;
    while (at < output.size()) {
        if (IsStampAt(output, at)) {
            marked += kStamp;
            at += kStampLength;
        } else {
            marked += output[at++];
        }
    }
    return marked;
}

class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_sockets::Reset();
        SetFakeKeys("");
        SetFakeClock("12:00:00", 0);
    }

    // Loads the scripted library, out of sight.
    void Load() {
        OutputCapture quiet;
        SetupWinsock(true);
        ASSERT_EQ(TheRecord().loads, 1);
    }

    // Runs the accept loop on the listening socket and gives back what it showed.
    std::string AcceptClientsShowing() {
        OutputCapture output;
        AcceptClients(kListening);
        return WithStampsMarked(output.Take());
    }
};

// ---- The accept loop -------------------------------------------------------------------------

TEST_F(ControlTest, ServesOneClientFromTheAcceptToTheNextAccept) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().accepts = {Client(kClient, kLoopback)};
    TheScript().host_name = "localhost";
    TheScript().receives = {Chunk("abc")};
    EXPECT_EQ(AcceptClientsShowing(),
              kStamp + Accepted("127.0.0.1", "localhost") +                                      //
                  kStamp + kListeningMessage + kRule + "abc" + kSeparator + Report(3) + kRule +  //
                  kStamp + kListeningMessage + kRule + kSeparator + kRule + kStamp + kEnded +    //
                  AcceptFailed(WSAEINVAL));
    EXPECT_EQ(TheRecord().closed, std::vector<SOCKET>{kClient});
    EXPECT_EQ(TheRecord().accept_lengths, (std::vector<int>{16, 16}));
    EXPECT_EQ(TheRecord().lookups, std::vector<std::uint32_t>{kLoopback});
}

// An accept error that concerns only the queued connection it was taking (a client that reset
// or aborted before it was accepted) is passed over in silence; any other ends the serving.
struct AcceptErrorCase {
    const char* name;
    int error;
    bool serves_on;
};

void PrintTo(const AcceptErrorCase& error_case, std::ostream* out) {
    *out << error_case.name;
}

class AcceptErrorTest : public ControlTest,
                        public ::testing::WithParamInterface<AcceptErrorCase> {};

TEST_P(AcceptErrorTest, LostQueuedConnectionIsPassedOverAnyOtherErrorEndsTheServing) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().accepts = {AcceptError(GetParam().error), Client(kClient, kLoopback)};
    TheScript().receives = {Chunk("next")};
    const std::string output = AcceptClientsShowing();
    if (GetParam().serves_on) {
        EXPECT_EQ(CountIn(output, FailedCall("accept", GetParam().error)), 0) << output;
        EXPECT_EQ(output.find(kStamp + Accepted("127.0.0.1", "-")), 0U) << output;
        EXPECT_EQ(CountIn(output, Report(4)), 1) << output;
        EXPECT_EQ(TheRecord().closed, std::vector<SOCKET>{kClient});
        EXPECT_EQ(TheRecord().accept_calls, 3);
        // The loop ends only at the first error of the listening socket itself.
        const std::string end = kStamp + kEnded + AcceptFailed(WSAEINVAL);
        ASSERT_GE(output.size(), end.size());
        EXPECT_EQ(output.substr(output.size() - end.size()), end);
    } else {
        EXPECT_EQ(output, AcceptFailed(GetParam().error));
        EXPECT_EQ(TheRecord().accept_calls, 1);
        EXPECT_TRUE(TheRecord().closed.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, AcceptErrorTest,
                         ::testing::Values(AcceptErrorCase{"ConnectionReset", WSAECONNRESET, true},
                                           AcceptErrorCase{"ConnectionAborted", WSAECONNABORTED,
                                                           true},
                                           AcceptErrorCase{"NotConnected", WSAENOTCONN, true},
                                           AcceptErrorCase{"TooManyOpenFiles", WSAEMFILE, false},
                                           AcceptErrorCase{"NoBufferSpace", WSAENOBUFS, false},
                                           AcceptErrorCase{"NetworkDown", WSAENETDOWN, false}),
                         [](const ::testing::TestParamInfo<AcceptErrorCase>& info) {
                             return std::string(info.param.name);
                         });

// The host name text holds at most 95 characters: a longer name shows its first 95.
TEST_F(ControlTest, HostNameShowsAtMost95Characters) {
    struct Case {
        const char* what;
        std::optional<std::string> name;
        std::string shown;
    };
    std::string long_name;
    for (int i = 0; long_name.size() < 300; ++i) {
        long_name += "host" + std::to_string(i) + ".";
    }
    const Case cases[] = {
        {"no name", std::nullopt, "-"},
        {"short", "localhost", "localhost"},
        {"94 characters", long_name.substr(0, 94), long_name.substr(0, 94)},
        {"95 characters", long_name.substr(0, 95), long_name.substr(0, 95)},
        {"96 characters", long_name.substr(0, 96), long_name.substr(0, 95)},
        {"300 characters", long_name, long_name.substr(0, 95)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_sockets::Reset();
        ASSERT_NO_FATAL_FAILURE(Load());
        TheScript().accepts = {Client(kClient, htonl(0x0A000102))};
        TheScript().host_name = c.name;
        const std::string output = AcceptClientsShowing();
        EXPECT_EQ(output.find(kStamp + Accepted("10.0.1.2", c.shown)), 0U) << output;
        EXPECT_EQ(TheRecord().lookups, std::vector<std::uint32_t>{htonl(0x0A000102)});
    }
}

// ---- The service loop ------------------------------------------------------------------------

TEST_F(ControlTest, FailedSendBreaksTheConnectionAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().receives = {Chunk("abc"), Chunk("never read")};
    TheScript().send_plan = {SOCKET_ERROR};
    TheScript().send_error = WSAECONNRESET;
    OutputCapture output;
    ServeClient(kClient);
    EXPECT_EQ(WithStampsMarked(output.Take()), kStamp + kListeningMessage + kRule + "abc" +
                                                   kSeparator + FailedCall("send", WSAECONNRESET) +
                                                   kSeparator + kRule + kStamp + kBroken);
    EXPECT_EQ(TheRecord().receive_lengths.size(), 1U) << "no receive after the failed send";
}

// An idle client's receive that times out: its row, then the end of a broken connection.
TEST_F(ControlTest, TimedOutReceiveShowsItsRowThenTheBrokenEnd) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().receives = {Chunk("abc"), fake_sockets::Receive{SOCKET_ERROR, "", WSAETIMEDOUT}};
    OutputCapture output;
    ServeClient(kClient);
    EXPECT_EQ(WithStampsMarked(output.Take()),
              kStamp + kListeningMessage + kRule + "abc" + kSeparator + Report(3) + kRule +  //
                  kStamp + kListeningMessage + kRule + FailedCall("recv", WSAETIMEDOUT) +    //
                  kSeparator + kRule + kStamp + kBroken);
}

// The idle time-out reaches each accepted client as its receive and send time-outs, in Winsock's
// form (milliseconds); without one no option is set.
TEST_F(ControlTest, IdleTimeOutIsSetOnEachAcceptedClient) {
    const struct {
        std::uint32_t seconds;
        std::vector<fake_sockets::OptionSet> options;
    } cases[] = {
        {0, {}},
        {1, {{kClient, SO_RCVTIMEO, 1000}, {kClient, SO_SNDTIMEO, 1000}}},
        {86400, {{kClient, SO_RCVTIMEO, 86'400'000}, {kClient, SO_SNDTIMEO, 86'400'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        fake_sockets::Reset();
        TheScript().accepts = {Client(kClient, kLoopback)};
        TheScript().receives = {Chunk("abc")};
        SetFakeKeys("7000\r");
        OutputCapture output;
        EXPECT_EQ(RunPass(INADDR_ANY, c.seconds), kQuitKey);
        const std::string shown = output.Take();
        EXPECT_EQ(CountIn(shown, Report(3)), 1) << shown;
        const std::vector<fake_sockets::OptionSet>& set = TheRecord().options;
        ASSERT_EQ(set.size(), c.options.size());
        for (std::size_t i = 0; i < set.size(); ++i) {
            EXPECT_EQ(set[i].s, c.options[i].s);
            EXPECT_EQ(set[i].name, c.options[i].name);
            EXPECT_EQ(set[i].milliseconds, c.options[i].milliseconds);
        }
    }
}

// ---- A pass ----------------------------------------------------------------------------------

// A port no socket can take ends the pass as a failed bind does: no accept, then the close, the
// unload and the restart prompt.
TEST_F(ControlTest, RefusedPortEndsThePassWithoutAccepting) {
    TheScript().accepts = {Client(kClient, kLoopback)};  // never taken
    SetFakeKeys("0\r");
    OutputCapture output;
    EXPECT_EQ(RunPass(INADDR_ANY), kQuitKey);  // ESC, once the keys are used up
    EXPECT_EQ(WithStampsMarked(output.Take()),
              kStamp +
                  "Biblioteka Winsock za\x88"
                  "adowana!\n" +
                  "\t\tPodaj numer portu: 0\r\n" + kStamp +
                  "Gniazdo utworzone [socket #7]\n\t\tNumer portu 0 jest poza zakresem "
                  "1-65535\n" +
                  kStamp + "Gniazdo zamkni\xA9te!\n" + kStamp +
                  "Biblioteka Winsock wy\x88"
                  "adowana!\n" +
                  "\n\n      :: Wci\x98nij ESC aby zako\xE4"
                  "czy\x86 lub inny klawisz aby zrestartowa\x86 ::\n\n\n");
    EXPECT_EQ(TheRecord().accept_calls, 0);
    EXPECT_EQ(TheRecord().bound_length, 0);
    EXPECT_EQ(TheRecord().closed, std::vector<SOCKET>{7});
    EXPECT_EQ(TheRecord().loads, 0);
}

// Three passes one after another, as the operator restarts: each loads the library and unloads
// it, closes every socket it opened, and ends at the restart prompt with nothing left loaded or
// open; the last one's ESC is the loop's end.
TEST_F(ControlTest, ThreePassesEachLeaveNothingLoadedAndNothingOpen) {
    const int restart_keys[] = {'x', ' ', kQuitKey};
    std::vector<SOCKET> closed;
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass + 1));
        const SOCKET listening = 40 + pass;
        const SOCKET client = 50 + pass;
        TheScript().next_socket = listening;
        TheScript().accepts = {Client(client, kLoopback)};
        TheScript().receives = {Chunk("pass")};
        std::string keys = "7000\r";
        keys.push_back(static_cast<char>(restart_keys[pass]));
        SetFakeKeys(keys);
        OutputCapture output;
        EXPECT_EQ(RunPass(INADDR_ANY), restart_keys[pass]);
        const std::string shown = WithStampsMarked(output.Take());

        EXPECT_EQ(TheRecord().loads, 0) << shown;
        EXPECT_TRUE(TheRecord().open.empty()) << shown;
        EXPECT_EQ(TheRecord().requested_versions.size(), static_cast<std::size_t>(pass + 1));
        closed.insert(closed.end(), {client, listening});
        EXPECT_EQ(TheRecord().closed, closed);
        EXPECT_EQ(TheRecord().bound.sin_port, htons(7000));
        EXPECT_EQ(CountIn(shown, Report(4)), 1) << shown;
        EXPECT_EQ(CountIn(shown, "Gniazdo zamkni\xA9te!\n"), 1) << shown;
        EXPECT_EQ(CountIn(shown,
                          "Biblioteka Winsock wy\x88"
                          "adowana!\n"),
                  1)
            << shown;
    }
}

}  // namespace
