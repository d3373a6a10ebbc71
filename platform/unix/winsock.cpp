// Winsock 2 on the BSD socket calls.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/common/failed_call.h"
#include "platform/console.h"
#include "platform/unix/service_manager.h"
#include "platform/unix/winsock.h"
#include "platform/unix/winsock_errors.h"

namespace win {
namespace {

struct Library {
    int loads = 0;  // successful WSAStartup calls not yet released by WSACleanup
    int last_error = 0;
    // A connection the peer has reset, seen by a send. Linux still hands out the data that came
    // before the reset and then reports an orderly end; Winsock fails every later receive.
    SOCKET reset_connection = INVALID_SOCKET;
    hostent entry{};
    char host_name[NI_MAXHOST]{};
    char address_text[INET_ADDRSTRLEN]{};
};

// The library's own state, one per process as with Winsock.
Library& TheLibrary() {
    static Library library;
    return library;
}

int FailWith(int winsock_error) {
    TheLibrary().last_error = winsock_error;
    return SOCKET_ERROR;
}

int FailWithErrno() {
    return FailWith(ToWinsockError(errno));
}

// A failure of socket, bind, listen or accept, which can end a pass: recorded with the call's
// name, for the end without a terminal to name it.
int FailCall(const char* name, int winsock_error) {
    console_text::RecordFailedSocketCall(name, winsock_error);
    return FailWith(winsock_error);
}

int FailCallWithErrno(const char* name) {
    return FailCall(name, ToWinsockError(errno));
}

bool IsLoaded() {
    return TheLibrary().loads > 0;
}

// Errors that Linux's accept passes on from a connection that died while it waited in the queue,
// and that Winsock's accept never reports: the wait goes on for the next client.
bool IsDeadQueuedConnection(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// The socket options' numbers the layer takes are the system's own (winsock.h).
static_assert(SOL_SOCKET == 1 && SO_RCVTIMEO == 20 && SO_SNDTIMEO == 21);

// When a call that waits on a socket with a time-out must end: its start plus the time-out the
// socket has for that direction (SO_RCVTIMEO, SO_SNDTIMEO). None when the socket has no time-out.
struct Deadline {
    bool set = false;
    timespec end{};
};

Deadline DeadlineOf(SOCKET s, int option) {
    timeval timeout{};
    socklen_t length = sizeof timeout;
    Deadline deadline;
    if (::getsockopt(s, SOL_SOCKET, option, &timeout, &length) != 0 ||
        (timeout.tv_sec == 0 && timeout.tv_usec == 0)) {
        return deadline;
    }
    deadline.set = true;
    clock_gettime(CLOCK_MONOTONIC, &deadline.end);
    deadline.end.tv_sec += timeout.tv_sec;
    deadline.end.tv_nsec += timeout.tv_usec * 1000L;
    if (deadline.end.tv_nsec >= 1'000'000'000L) {
        deadline.end.tv_sec += 1;
        deadline.end.tv_nsec -= 1'000'000'000L;
    }
    return deadline;
}

// What poll may wait of the deadline's time still left, in whole milliseconds rounded up: 0 once
// it has passed; -1 (without end) when there is no deadline.
int PollTimeoutOf(const Deadline& deadline) {
    if (!deadline.set) {
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left_ns =
        (deadline.end.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.end.tv_nsec - now.tv_nsec);
    return left_ns <= 0 ? 0 : static_cast<int>((left_ns + 999'999) / 1'000'000);
}

// Waits until the socket is ready for `events` (or has failed, which the next call reports), at
// most until the deadline; a wait that a signal interrupts goes on to the same deadline. 1 when
// ready, 0 when the deadline has passed, -1 when the wait itself failed (errno).
int WaitUntilReady(SOCKET s, short events, const Deadline& deadline) {
    pollfd ready{s, events, 0};
    for (;;) {
        const int timeout_ms = PollTimeoutOf(deadline);
        const int polled = ::poll(&ready, 1, timeout_ms);
        if (polled > 0) {
            return 1;
        }
        if (polled == 0 && timeout_ms == 0) {
            return 0;
        }
        if (polled < 0 && errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace

int ToWinsockError(int error) {
    switch (error) {
        case EINTR:
            return WSAEINTR;
        case EBADF:
            // A descriptor that is not open: Winsock knows sockets only, and a handle that names
            // none is not a socket to it (WSAEBADF is never given).
            return WSAENOTSOCK;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case EAGAIN:
            return WSAEWOULDBLOCK;
        case EINPROGRESS:
            return WSAEINPROGRESS;
        case EALREADY:
            return WSAEALREADY;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EPFNOSUPPORT:
            return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETOOMANYREFS:
            return WSAETOOMANYREFS;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case ELOOP:
            return WSAELOOP;
        case ENAMETOOLONG:
            return WSAENAMETOOLONG;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return error;
    }
}

int WSAStartup(WORD version, WSADATA* data) {
    if (data == nullptr) {
        return WSAEFAULT;
    }
    *data = WSADATA{};
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
    std::snprintf(data->szDescription, sizeof data->szDescription, "BSD sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    ++TheLibrary().loads;
    console_text::ForgetFailedSocketCall();  // a new pass
    return 0;
}

int WSACleanup() {
    Library& library = TheLibrary();
    if (library.loads == 0) {
        return FailWith(WSANOTINITIALISED);
    }
    --library.loads;
    return 0;
}

int WSAGetLastError() {
    return TheLibrary().last_error;
}

SOCKET socket(int family, int type, int protocol) {
    if (!IsLoaded()) {
        return FailCall("socket", WSANOTINITIALISED);
    }
    const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (s < 0) {
        return FailCallWithErrno("socket");
    }
    // Winsock binds a port whose old connections still linger (TIME_WAIT after a server ended
    // with a client connected); Linux does so only with SO_REUSEADDR. A port that another socket
    // listens on stays refused either way.
    const int reuse = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    return s;
}

int bind(SOCKET s, const sockaddr* address, int length) {
    if (!IsLoaded()) {
        return FailCall("bind", WSANOTINITIALISED);
    }
    if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) {
        return FailCall("bind", WSAEFAULT);
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::sockaddr_in native{};
    native.sin_family = static_cast<sa_family_t>(in->sin_family);
    native.sin_port = in->sin_port;
    native.sin_addr.s_addr = in->sin_addr.s_addr;
    if (::bind(s, reinterpret_cast<const ::sockaddr*>(&native), sizeof native) != 0) {
        return FailCallWithErrno("bind");
    }
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (!IsLoaded()) {
        return FailCall("listen", WSANOTINITIALISED);
    }
    return ::listen(s, backlog) == 0 ? 0 : FailCallWithErrno("listen");
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
    if (!IsLoaded()) {
        return FailCall("accept", WSANOTINITIALISED);
    }
    // The port listens: a service manager that waits for the program (NOTIFY_SOCKET) learns that
    // it is ready, and where it listens, before its first wait for a client.
    service_manager::NotifyListening(s);
    BeforeWaiting();
    for (;;) {
        ::sockaddr_in native{};
        socklen_t native_length = sizeof native;
        const int client =
            ::accept4(s, reinterpret_cast<::sockaddr*>(&native), &native_length, SOCK_CLOEXEC);
        if (client < 0 && (errno == EINTR || IsDeadQueuedConnection(errno))) {
            continue;  // the wait goes on, the signals free to act in it
        }
        AfterWaiting();
        if (client < 0) {
            return FailCallWithErrno("accept");
        }
        if (address != nullptr && length != nullptr) {
            if (*length < static_cast<int>(sizeof(sockaddr_in))) {
                ::close(client);
                return FailCall("accept", WSAEFAULT);
            }
            sockaddr_in peer{};
            peer.sin_family = static_cast<std::int16_t>(native.sin_family);
            peer.sin_port = native.sin_port;
            peer.sin_addr.s_addr = native.sin_addr.s_addr;
            std::memcpy(address, &peer, sizeof peer);
            *length = sizeof peer;
        }
        service_manager::NotifyClientAccepted(client, native.sin_addr.s_addr);
        return client;
    }
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    if (s == TheLibrary().reset_connection) {
        return FailWith(WSAECONNRESET);
    }
    // With a receive time-out the wait for data ends at its deadline, however often a signal
    // interrupts it; the receive itself then has its data and does not wait.
    const Deadline deadline = DeadlineOf(s, SO_RCVTIMEO);
    BeforeWaiting();
    for (;;) {
        if (deadline.set && WaitUntilReady(s, POLLIN, deadline) == 0) {
            AfterWaiting();
            return FailWith(WSAETIMEDOUT);
        }
        const ssize_t got = ::recv(s, buffer, static_cast<std::size_t>(length), flags);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        AfterWaiting();
        if (got < 0 && deadline.set && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return FailWith(WSAETIMEDOUT);  // the system's own time-out, as the socket has it
        }
        return got >= 0 ? static_cast<int>(got) : FailWithErrno();
    }
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    // With a send time-out the wait for room ends at its deadline, however often a signal
    // interrupts it.
    const Deadline deadline = DeadlineOf(s, SO_SNDTIMEO);
    BeforeWaiting();
    for (;;) {
        // What the system takes is the client's as soon as the call has taken it, before the
        // program has shown it: so the send itself never waits, and comes after the step after
        // waiting (the signal rule in platform/console.h). When the system can take nothing now,
        // the call waits until it can, a wait like the others, and tries again. A peer that has
        // gone must never end the process: no SIGPIPE, an error instead.
        AfterWaiting();
        const ssize_t sent = ::send(s, buffer, static_cast<std::size_t>(length),
                                    flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<int>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            TheLibrary().reset_connection = s;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return FailWithErrno();
        }
        BeforeWaiting();
        const int ready = WaitUntilReady(s, POLLOUT, deadline);
        if (ready <= 0) {
            AfterWaiting();
            return ready == 0 ? FailWith(WSAETIMEDOUT) : FailWithErrno();
        }
    }
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    if (level != SOL_SOCKET || (name != SO_RCVTIMEO && name != SO_SNDTIMEO)) {
        return FailWith(WSAENOPROTOOPT);
    }
    DWORD milliseconds = 0;
    if (value == nullptr || length < static_cast<int>(sizeof milliseconds)) {
        return FailWith(WSAEFAULT);
    }
    std::memcpy(&milliseconds, value, sizeof milliseconds);
    const timeval timeout{static_cast<time_t>(milliseconds / 1000),
                          static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    return ::setsockopt(s, SOL_SOCKET, name, &timeout, sizeof timeout) == 0 ? 0 : FailWithErrno();
}

int closesocket(SOCKET s) {
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    if (s < 0) {
        return FailWith(WSAENOTSOCK);
    }
    // Only sockets: a descriptor of a file or of the terminal is not ours to close.
    int type = 0;
    socklen_t type_length = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0) {
        return FailWith(WSAENOTSOCK);
    }
    if (s == TheLibrary().reset_connection) {
        TheLibrary().reset_connection = INVALID_SOCKET;
    }
    service_manager::NotifySocketClosing(s);
    // close() releases the descriptor even when it reports EINTR; never close it twice.
    return ::close(s) == 0 || errno == EINTR ? 0 : FailWithErrno();
}

hostent* gethostbyaddr(const char* address, int length, int family) {
    Library& library = TheLibrary();
    if (!IsLoaded()) {
        FailWith(WSANOTINITIALISED);
        return nullptr;
    }
    if (address == nullptr || length != 4 || family != AF_INET) {
        FailWith(WSAEFAULT);
        return nullptr;
    }
    BeforeWaiting();
    ::sockaddr_in peer{};
    peer.sin_family = AF_INET;
    std::memcpy(&peer.sin_addr.s_addr, address, 4);
    const int looked_up =
        ::getnameinfo(reinterpret_cast<const ::sockaddr*>(&peer), sizeof peer, library.host_name,
                      sizeof library.host_name, nullptr, 0, NI_NAMEREQD);
    AfterWaiting();
    if (looked_up != 0) {
        FailWith(WSANO_DATA);  // the address has no name
        return nullptr;
    }
    library.entry = hostent{};
    library.entry.h_name = library.host_name;
    library.entry.h_addrtype = AF_INET;
    library.entry.h_length = 4;
    return &library.entry;
}

char* inet_ntoa(in_addr address) {
    Library& library = TheLibrary();
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::snprintf(library.address_text, sizeof library.address_text, "%u.%u.%u.%u", b[0], b[1],
                  b[2], b[3]);
    return library.address_text;
}

}  // namespace win
