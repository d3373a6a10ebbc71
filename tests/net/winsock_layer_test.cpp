// The Linux socket layer's own promises, on real loopback sockets: accept waits on through a
// connection that died in the queue, and a send to a peer that has gone fails instead of raising
// SIGPIPE. The system's accept4 is wrapped at link time (-Wl,--wrap=accept4), so a test can make
// it fail as the kernel does for a dead queued connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/unix/winsock.h"
#include "platform/unix/winsock_errors.h"

namespace {

// The errors the wrapped accept4 gives, one per call, before it lets the real one run.
std::deque<int>& AcceptFailures() {
    static std::deque<int> failures;
    return failures;
}

int& AcceptCalls() {
    static int calls = 0;
    return calls;
}

}  // namespace

extern "C" int __real_accept4(int fd, ::sockaddr* address, socklen_t* length, int flags);

extern "C" int __wrap_accept4(int fd, ::sockaddr* address, socklen_t* length, int flags) {
    ++AcceptCalls();
    if (!AcceptFailures().empty()) {
        errno = AcceptFailures().front();
        AcceptFailures().pop_front();
        return -1;
    }
    return __real_accept4(fd, address, length, flags);
}

namespace {

// A listening socket of the layer on 127.0.0.1 at a port the system picks, and a native client.
class LoopbackPair {
  public:
    LoopbackPair() {
        win::WSADATA data{};
        loaded_ = win::WSAStartup(win::MAKEWORD(2, 2), &data) == 0;
        listening_ = win::socket(win::AF_INET, win::SOCK_STREAM, win::IPPROTO_TCP);
        win::sockaddr_in address{};
        address.sin_family = win::AF_INET;
        address.sin_addr.s_addr = win::htonl(INADDR_LOOPBACK);
        if (listening_ == win::INVALID_SOCKET ||
            win::bind(listening_, reinterpret_cast<const win::sockaddr*>(&address),
                      sizeof address) != 0 ||
            win::listen(listening_, 5) != 0) {
            return;
        }
        ::sockaddr_in bound{};
        socklen_t bound_length = sizeof bound;
        if (::getsockname(listening_, reinterpret_cast<::sockaddr*>(&bound), &bound_length) != 0) {
            return;
        }
        port_ = ntohs(bound.sin_port);
    }
    ~LoopbackPair() {
        if (client_ >= 0) {
            ::close(client_);
        }
        if (listening_ != win::INVALID_SOCKET) {
            win::closesocket(listening_);
        }
        if (loaded_) {
            win::WSACleanup();
        }
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ready() const {
        return loaded_ && port_ > 0;
    }
    win::SOCKET listening() const {
        return listening_;
    }

    // Connects the client (a new one, the one before closed); the connection waits in the
    // listening socket's queue.
    bool ConnectClient() {
        if (client_ >= 0) {
            ::close(client_);
        }
        client_ = ::socket(PF_INET, ::SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::sockaddr_in address{};
        address.sin_family = PF_INET;
        address.sin_port = ::htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        return client_ >= 0 && ::connect(client_, reinterpret_cast<const ::sockaddr*>(&address),
                                         sizeof address) == 0;
    }

    // Sends from the client.
    void SendFromClient(const char* text) {
        ::send(client_, text, std::strlen(text), MSG_NOSIGNAL);
    }

    // Closes the client with a reset (SO_LINGER 0).
    void ResetClient() {
        const ::linger hard{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(client_);
        client_ = -1;
    }

  private:
    bool loaded_ = false;
    win::SOCKET listening_ = win::INVALID_SOCKET;
    int port_ = 0;
    int client_ = -1;
};

// What the layer's accept does when the system's accept4 first fails with an error.
struct AcceptCase {
    const char* name;
    int system_error;
    int winsock_error;  // 0: the failure is passed over and the waiting client is accepted
};

void PrintTo(const AcceptCase& accept_case, std::ostream* out) {
    *out << accept_case.name;
}

class LayerAcceptTest : public ::testing::TestWithParam<AcceptCase> {
  protected:
    void SetUp() override {
        AcceptFailures().clear();
        AcceptCalls() = 0;
    }
    void TearDown() override {
        AcceptFailures().clear();
    }
};

TEST_P(LayerAcceptTest, DeadQueuedConnectionIsPassedOverAnyOtherErrorIsReported) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(pair.ConnectClient());
    AcceptFailures() = {GetParam().system_error};

    win::sockaddr_in peer{};
    int peer_length = sizeof peer;
    const win::SOCKET accepted =
        win::accept(pair.listening(), reinterpret_cast<win::sockaddr*>(&peer), &peer_length);
    if (GetParam().winsock_error == 0) {
        ASSERT_NE(accepted, win::INVALID_SOCKET) << "error " << win::WSAGetLastError();
        EXPECT_EQ(AcceptCalls(), 2) << "one failure, then the waiting client";
        EXPECT_EQ(peer.sin_addr.s_addr, win::htonl(INADDR_LOOPBACK));
        EXPECT_EQ(peer_length, 16);
        EXPECT_EQ(win::closesocket(accepted), 0);
    } else {
        EXPECT_EQ(accepted, win::INVALID_SOCKET);
        EXPECT_EQ(win::WSAGetLastError(), GetParam().winsock_error);
        EXPECT_EQ(AcceptCalls(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, LayerAcceptTest,
                         ::testing::Values(AcceptCase{"ConnectionAborted", ECONNABORTED, 0},
                                           AcceptCase{"ProtocolError", EPROTO, 0},
                                           AcceptCase{"Interrupted", EINTR, 0},
                                           AcceptCase{"TooManyOpenFiles", EMFILE, win::WSAEMFILE},
                                           AcceptCase{"NoBuffers", ENOBUFS, win::WSAENOBUFS}),
                         [](const ::testing::TestParamInfo<AcceptCase>& info) {
                             return std::string(info.param.name);
                         });

// Sends to a connection whose peer has reset it, with SIGPIPE at its default action. Exits 0
// when every send failed with a reset or abort; any other outcome has a code of its own, and a
// SIGPIPE ends the process.
[[noreturn]] void SendToAResetPeer() {
    signal(SIGPIPE, SIG_DFL);
    LoopbackPair pair;
    if (!pair.ready() || !pair.ConnectClient()) {
        _exit(3);
    }
    const win::SOCKET server = win::accept(pair.listening(), nullptr, nullptr);
    if (server == win::INVALID_SOCKET) {
        _exit(4);
    }
    pair.ResetClient();
    pollfd reset{server, POLLIN, 0};
    if (::poll(&reset, 1, 5000) != 1) {
        _exit(5);
    }
    // The first send after a reset reports it; those after it meet a connection that is gone,
    // where only MSG_NOSIGNAL keeps the system from raising SIGPIPE.
    for (int i = 0; i < 3; ++i) {
        if (win::send(server, "x", 1, 0) != win::SOCKET_ERROR) {
            _exit(6);
        }
        const int error = win::WSAGetLastError();
        if (error != win::WSAECONNRESET && error != win::WSAECONNABORTED) {
            _exit(7);
        }
    }
    _exit(0);
}

TEST(LayerSendTest, SendToAPeerThatHasGoneFailsWithoutSigpipe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SendToAResetPeer(), ::testing::ExitedWithCode(0), "");
}

// A receive or a send on a socket with a time-out, waiting for data or room that never come:
// after the time-out it fails with WSAETIMEDOUT (10060). A signal that interrupts the wait (here
// SIGALRM every 50 ms, for at most 2 s) neither ends it early nor starts the time-out again.
struct TimeOutCase {
    const char* name;
    int option;  // SO_RCVTIMEO or SO_SNDTIMEO
    bool interrupted;
};

void PrintTo(const TimeOutCase& time_out, std::ostream* out) {
    *out << time_out.name;
}

int& AlarmsLeft() {
    static int left = 0;
    return left;
}

void CountAlarm(int /*signal_number*/) {
    if (--AlarmsLeft() <= 0) {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
}

class LayerTimeOutTest : public ::testing::TestWithParam<TimeOutCase> {};

TEST_P(LayerTimeOutTest, WaitEndsWithTimedOutAtItsDeadline) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    constexpr win::DWORD kTimeOutMs = 300;
    LoopbackPair pair;
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(pair.ConnectClient());
    const win::SOCKET server = win::accept(pair.listening(), nullptr, nullptr);
    ASSERT_NE(server, win::INVALID_SOCKET);
    ASSERT_EQ(win::setsockopt(server, SOL_SOCKET, GetParam().option,
                              reinterpret_cast<const char*>(&kTimeOutMs), sizeof kTimeOutMs),
              0);
    struct sigaction alarm {};
    alarm.sa_handler = CountAlarm;  // no SA_RESTART: the wait sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &alarm, &previous), 0);
    if (GetParam().interrupted) {
        AlarmsLeft() = 40;
        const itimerval every_50_ms{{0, 50'000}, {0, 50'000}};
        setitimer(ITIMER_REAL, &every_50_ms, nullptr);
    }
    // The client reads nothing: sends fill both sides' buffers, then the last one waits.
    const std::string chunk(64 * 1024, 'x');
    char buffer[16];
    int result = 0;
    auto start = steady_clock::now();
    for (int call = 0; call < 2000 && result != win::SOCKET_ERROR; ++call) {
        start = steady_clock::now();
        result = GetParam().option == SO_RCVTIMEO
                     ? win::recv(server, buffer, sizeof buffer, 0)
                     : win::send(server, chunk.data(), static_cast<int>(chunk.size()), 0);
    }
    const auto waited = steady_clock::now() - start;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    ASSERT_EQ(result, win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAETIMEDOUT);
    // At its deadline: 1.2 s of margin for a loaded machine, while a time-out started again at
    // each of the 40 signals 50 ms apart would wait 2.3 s at least.
    EXPECT_GE(waited, milliseconds(kTimeOutMs - 10));
    EXPECT_LT(waited, milliseconds(1500)) << "the time-out started again after a signal";
    win::closesocket(server);
}

INSTANTIATE_TEST_SUITE_P(Waits, LayerTimeOutTest,
                         ::testing::Values(TimeOutCase{"receive", SO_RCVTIMEO, false},
                                           TimeOutCase{"send", SO_SNDTIMEO, false},
                                           TimeOutCase{"receive_interrupted", SO_RCVTIMEO, true},
                                           TimeOutCase{"send_interrupted", SO_SNDTIMEO, true}),
                         [](const ::testing::TestParamInfo<TimeOutCase>& info) {
                             return std::string(info.param.name);
                         });

// The layer keeps the time-outs set on its sockets itself (no call asks the system for them),
// for 16 sockets at a time: one more is refused with WSAENOBUFS, a time-out of 0 needs no room,
// and a socket closed gives its room back.
TEST(LayerTimeOutTableTest, KeepsSixteenSocketsTimeOutsAndAClosedSocketGivesItsRoomBack) {
    win::WSADATA data{};
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    constexpr win::DWORD kTimeOutMs = 1500;
    constexpr win::DWORD kNoTimeOut = 0;
    const auto set = [](win::SOCKET s, win::DWORD milliseconds) {
        return win::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO,
                               reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
    };
    std::vector<win::SOCKET> sockets;
    for (int i = 0; i < 17; ++i) {
        sockets.push_back(win::socket(win::AF_INET, win::SOCK_STREAM, win::IPPROTO_TCP));
        ASSERT_NE(sockets.back(), win::INVALID_SOCKET);
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(set(sockets[i], kTimeOutMs), 0) << "socket " << i;
    }
    EXPECT_EQ(set(sockets[16], kTimeOutMs), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAENOBUFS);
    EXPECT_EQ(set(sockets[16], kNoTimeOut), 0);
    // The first socket closed, and its number taken by something else: the room it had is free.
    ASSERT_EQ(win::closesocket(sockets[0]), 0);
    const int taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(taken, sockets[0]);
    EXPECT_EQ(set(sockets[16], kTimeOutMs), 0);
    ::close(taken);
    for (std::size_t i = 1; i < sockets.size(); ++i) {
        win::closesocket(sockets[i]);
    }
    win::WSACleanup();
}

// A socket closed takes its time-outs with it: a new one that gets the same number waits for data
// without end, however long the one before it would have waited.
TEST(LayerTimeOutTableTest, NewSocketOfAClosedOnesNumberHasNoTimeOut) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(pair.ConnectClient());
    const win::SOCKET first = win::accept(pair.listening(), nullptr, nullptr);
    ASSERT_NE(first, win::INVALID_SOCKET);
    constexpr win::DWORD kTimeOutMs = 100;
    ASSERT_EQ(win::setsockopt(first, SOL_SOCKET, SO_RCVTIMEO,
                              reinterpret_cast<const char*>(&kTimeOutMs), sizeof kTimeOutMs),
              0);
    ASSERT_EQ(win::closesocket(first), 0);
    ASSERT_TRUE(pair.ConnectClient());
    const win::SOCKET second = win::accept(pair.listening(), nullptr, nullptr);
    ASSERT_EQ(second, first) << "the system gives the lowest number free";
    // The client sends only well after the closed socket's time-out would have passed.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTimeOutMs * 4));
        pair.SendFromClient("x");
    });
    char buffer[4];
    const int received = win::recv(second, buffer, sizeof buffer, 0);
    late.join();
    EXPECT_EQ(received, 1) << "error " << win::WSAGetLastError();
    win::closesocket(second);
}

}  // namespace

namespace {

// Every row of the layer's error map, by Winsock's own numbers: the operator reads these in the
// log. Where the layer chose among errors of close meaning, the row says so.
struct ErrorRow {
    const char* name;
    int error;
    int winsock;
    const char* chosen = "";  // why, where Winsock has no error of the same meaning
};

TEST(WinsockErrorMapTest, EachSystemErrorGivesTheWinsockErrorOfTheSameMeaning) {
    const ErrorRow rows[] = {
        {"EINTR", EINTR, 10004},
        {"EBADF", EBADF, 10038, "WSAENOTSOCK: Winsock knows sockets only"},
        {"EACCES", EACCES, 10013},
        {"EPERM", EPERM, 10013, "WSAEACCES: the right is missing"},
        {"EFAULT", EFAULT, 10014},
        {"EINVAL", EINVAL, 10022},
        {"EMFILE", EMFILE, 10024},
        {"ENFILE", ENFILE, 10024, "WSAEMFILE: the system's table rather than the process's"},
        {"EAGAIN", EAGAIN, 10035},
        {"EINPROGRESS", EINPROGRESS, 10036},
        {"EALREADY", EALREADY, 10037},
        {"ENOTSOCK", ENOTSOCK, 10038},
        {"EDESTADDRREQ", EDESTADDRREQ, 10039},
        {"EMSGSIZE", EMSGSIZE, 10040},
        {"EPROTOTYPE", EPROTOTYPE, 10041},
        {"ENOPROTOOPT", ENOPROTOOPT, 10042},
        {"EPROTONOSUPPORT", EPROTONOSUPPORT, 10043},
        {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT, 10044},
        {"EOPNOTSUPP", EOPNOTSUPP, 10045},
        {"EPFNOSUPPORT", EPFNOSUPPORT, 10046},
        {"EAFNOSUPPORT", EAFNOSUPPORT, 10047},
        {"EADDRINUSE", EADDRINUSE, 10048},
        {"EADDRNOTAVAIL", EADDRNOTAVAIL, 10049},
        {"ENETDOWN", ENETDOWN, 10050},
        {"ENETUNREACH", ENETUNREACH, 10051},
        {"ENETRESET", ENETRESET, 10052},
        {"ECONNABORTED", ECONNABORTED, 10053},
        {"ECONNRESET", ECONNRESET, 10054},
        {"EPIPE", EPIPE, 10054, "WSAECONNRESET: the peer has gone"},
        {"ENOBUFS", ENOBUFS, 10055},
        {"ENOMEM", ENOMEM, 10055, "WSAENOBUFS: out of memory"},
        {"EISCONN", EISCONN, 10056},
        {"ENOTCONN", ENOTCONN, 10057},
        {"ESHUTDOWN", ESHUTDOWN, 10058},
        {"ETOOMANYREFS", ETOOMANYREFS, 10059},
        {"ETIMEDOUT", ETIMEDOUT, 10060},
        {"ECONNREFUSED", ECONNREFUSED, 10061},
        {"ELOOP", ELOOP, 10062},
        {"ENAMETOOLONG", ENAMETOOLONG, 10063},
        {"EHOSTDOWN", EHOSTDOWN, 10064},
        {"EHOSTUNREACH", EHOSTUNREACH, 10065},
        {"EIO", EIO, EIO, "no Winsock counterpart: the system's own number"},
        {"ENOSPC", ENOSPC, ENOSPC, "no Winsock counterpart: the system's own number"},
    };
    for (const ErrorRow& row : rows) {
        EXPECT_EQ(win::ToWinsockError(row.error), row.winsock) << row.name << " " << row.chosen;
    }
}

}  // namespace
