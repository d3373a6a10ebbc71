// The socket library's rules, written once and run against both the Linux layer and the double
// that stands in for it in the endpoint and control tests, so that the double cannot drift from
// what it stands in for. Each binary links one side; the rules are the same table.
#include <cerrno>
#include <functional>
#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "socket_contract.h"

namespace socket_contract {
namespace {

constexpr int kNotInitialised = 10093;
constexpr int kFault = 10014;
constexpr int kNotASocket = 10038;
constexpr int kBadOption = 10042;

bool Load() {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 && data.wVersion == 0x0202;
}

sockaddr_in AnyAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return address;
}

// One rule: the call it makes (with the library as the rule needs it), what that call returns,
// and the error number WSAGetLastError gives after it (none when the call succeeds).
struct Rule {
    const char* name;
    bool loaded;
    std::function<int(World&)> call;
    int result;
    int error;
};

void PrintTo(const Rule& rule, std::ostream* out) {
    *out << rule.name;
}

int Accept(SOCKET listening) {
    sockaddr_in peer{};
    int length = sizeof peer;
    return accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
}

const Rule kRules[] = {
    // Nothing loaded: every call fails with "not initialised", the unload too.
    {"SocketWithNothingLoaded", false,
     [](World&) { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }, INVALID_SOCKET,
     kNotInitialised},
    {"BindWithNothingLoaded", false,
     [](World&) {
         const sockaddr_in address = AnyAddress();
         return bind(7, reinterpret_cast<const sockaddr*>(&address), sizeof address);
     },
     SOCKET_ERROR, kNotInitialised},
    {"ListenWithNothingLoaded", false, [](World&) { return listen(7, 5); }, SOCKET_ERROR,
     kNotInitialised},
    {"AcceptWithNothingLoaded", false, [](World&) { return Accept(7); }, INVALID_SOCKET,
     kNotInitialised},
    {"RecvWithNothingLoaded", false,
     [](World&) {
         char buffer[8];
         return recv(7, buffer, sizeof buffer, 0);
     },
     SOCKET_ERROR, kNotInitialised},
    {"SendWithNothingLoaded", false, [](World&) { return send(7, "x", 1, 0); }, SOCKET_ERROR,
     kNotInitialised},
    {"ClosesocketWithNothingLoaded", false, [](World&) { return closesocket(7); }, SOCKET_ERROR,
     kNotInitialised},
    {"CleanupWithNothingLoaded", false, [](World&) { return WSACleanup(); }, SOCKET_ERROR,
     kNotInitialised},
    // Each load is released by one cleanup; one more finds nothing loaded.
    {"CleanupOnceMoreThanLoaded", false,
     [](World&) {
         if (!Load() || !Load() || WSACleanup() != 0 || WSACleanup() != 0) {
             return 0;
         }
         return WSACleanup();
     },
     SOCKET_ERROR, kNotInitialised},
    // An address too short for IPv4, or none.
    {"BindWithAShortAddress", true,
     [](World& world) {
         const sockaddr_in address = AnyAddress();
         return bind(world.OpenSocket(), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address - 1);
     },
     SOCKET_ERROR, kFault},
    {"BindWithNoAddress", true,
     [](World& world) { return bind(world.OpenSocket(), nullptr, sizeof(sockaddr_in)); },
     SOCKET_ERROR, kFault},
    // Closing what is no socket fails and leaves it as it was.
    {"ClosesocketOfTheInvalidSocket", true, [](World&) { return closesocket(INVALID_SOCKET); },
     SOCKET_ERROR, kNotASocket},
    {"ClosesocketOfSomethingElse", true,
     [](World& world) {
         const SOCKET other = world.NoSocket();
         const int result = closesocket(other);
         return world.StillOpen(other) ? result : 0;
     },
     SOCKET_ERROR, kNotASocket},
    {"ClosesocketTwice", true,
     [](World& world) {
         const SOCKET s = world.OpenSocket();
         return closesocket(s) == 0 ? closesocket(s) : 0;
     },
     SOCKET_ERROR, kNotASocket},
    // Of the socket options, only the time-outs, each a DWORD of milliseconds.
    {"SetsockoptWithNothingLoaded", false,
     [](World&) {
         const DWORD timeout = 1500;
         return setsockopt(7, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                           sizeof timeout);
     },
     SOCKET_ERROR, kNotInitialised},
    {"SetsockoptOfAnotherOption", true,
     [](World& world) {
         const DWORD on = 1;
         return setsockopt(world.OpenSocket(), SOL_SOCKET, 4, reinterpret_cast<const char*>(&on),
                           sizeof on);
     },
     SOCKET_ERROR, kBadOption},
    {"SetsockoptWithAShortValue", true,
     [](World& world) {
         const DWORD timeout = 1500;
         return setsockopt(world.OpenSocket(), SOL_SOCKET, SO_SNDTIMEO,
                           reinterpret_cast<const char*>(&timeout), sizeof timeout - 1);
     },
     SOCKET_ERROR, kFault},
    // A system error that Winsock has no number for is given as the system's own errno.
    {"AcceptFailingWithAnErrnoWinsockHasNoNumberFor", true,
     [](World& world) {
         const SOCKET listening = world.ListeningWithAClient();
         world.FailNextAcceptWith(EIO);
         return Accept(listening);
     },
     INVALID_SOCKET, EIO},
    // What the rules above refuse, done right, succeeds.
    {"BindWithAWholeAddress", true,
     [](World& world) {
         const sockaddr_in address = AnyAddress();
         return bind(world.OpenSocket(), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address);
     },
     0, 0},
    {"SetsockoptOfTheReceiveTimeOut", true,
     [](World& world) {
         const DWORD timeout = 1500;
         return setsockopt(world.OpenSocket(), SOL_SOCKET, SO_RCVTIMEO,
                           reinterpret_cast<const char*>(&timeout), sizeof timeout);
     },
     0, 0},
    {"SetsockoptOfTheSendTimeOut", true,
     [](World& world) {
         const DWORD timeout = 86'400'000;
         return setsockopt(world.OpenSocket(), SOL_SOCKET, SO_SNDTIMEO,
                           reinterpret_cast<const char*>(&timeout), sizeof timeout);
     },
     0, 0},
    {"ClosesocketOfAnOpenSocket", true,
     [](World& world) { return closesocket(world.OpenSocket()); }, 0, 0},
};

class SocketContractTest : public ::testing::TestWithParam<Rule> {
  protected:
    void SetUp() override {
        TheWorld().Clear();
    }
    void TearDown() override {
        TheWorld().Clear();
    }
};

TEST_P(SocketContractTest, CallGivesItsResultAndError) {
    const Rule& rule = GetParam();
    if (rule.loaded) {
        ASSERT_TRUE(Load());
    }
    const int result = rule.call(TheWorld());
    EXPECT_EQ(result, rule.result);
    if (rule.error != 0) {
        EXPECT_EQ(WSAGetLastError(), rule.error);
    }
    if (rule.loaded) {
        EXPECT_EQ(WSACleanup(), 0) << "the load is still there to release";
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, SocketContractTest, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace socket_contract
