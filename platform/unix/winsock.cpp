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

#include "platform/common/failed_call.h"
#include "platform/console_services.h"
#include "platform/unix/service_manager.h"
#include "platform/unix/waiting.h"
#include "platform/unix/winsock.h"
#include "platform/unix/winsock_errors.h"

namespace win {
namespace {

// The time-outs set on a socket (SO_RCVTIMEO, SO_SNDTIMEO), in milliseconds (0: none), kept by
// the layer so that no call asks the system for them.
struct TimeOuts {
    SOCKET s = INVALID_SOCKET;  // none: the slot is free
    DWORD receive_ms = 0;
    DWORD send_ms = 0;
};

// Sockets that can have time-outs at once: the server sets them on the one client it serves.
constexpr int kTimedSockets = 16;

// Receives tried before the wait on one socket. A try that finds its data saves the wait; one
// that finds nothing costs a call in vain. Tries go on while they have found data at least as
// often as not (credit: a new socket's, plus the tries that found data, less those that found
// nothing), so that a try in vain is paid for by one that saved a wait. Without credit a receive
// is tried now and then only, after twice as many receives that wait first each time, until the
// tries have earned a new socket's credit again: a peer slower than the program costs one try
// in vain for each doubling of its receives, a few calls in all, while a peer that answers fast
// again (the program and its client on cores of their own again) soon has its tries back.
constexpr int kMostTryCredit = 64;
// A new socket's credit: a few tries in vain at most before its tries have earned any.
constexpr int kFirstTryCredit = 8;
constexpr unsigned kMostWaitsBetweenTries = 1U << 16;

struct ReceiveTries {
    SOCKET socket = INVALID_SOCKET;
    int credit = kFirstTryCredit;  // a new socket's receives are tried from its second on
    unsigned waits_left = 0;       // without credit: receives that wait first before the next try
    unsigned waits_after = 1;      // without credit: how many wait first after a try in vain
};

struct Library {
    int loads = 0;  // successful WSAStartup calls not yet released by WSACleanup
    int last_error = 0;
    // A connection the peer has reset, seen by a send. Linux still hands out the data that came
    // before the reset and then reports an orderly end; Winsock fails every later receive.
    SOCKET reset_connection = INVALID_SOCKET;
    // The socket whose last receive filled its buffer: more is likely there already, so its next
    // receive is tried before the wait (a stream then makes no wait per chunk).
    SOCKET filled_socket = INVALID_SOCKET;
    // The socket whose receives are tried before the wait while the tries find their data there
    // (a peer that answers while the program shows the exchange before: a round trip then makes
    // no wait), and how many receives wait first before the next try after one found nothing.
    ReceiveTries tries;
    TimeOuts time_outs[kTimedSockets];
    int timed_sockets = 0;  // slots in use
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

// The time-outs the layer keeps for the socket; with `make`, a free slot taken for it when it
// has none (nullptr when all are taken).
TimeOuts* TimeOutsOf(SOCKET s, bool make) {
    Library& library = TheLibrary();
    TimeOuts* free_slot = nullptr;
    for (int i = 0; i < kTimedSockets && (library.timed_sockets > 0 || make); ++i) {
        TimeOuts& slot = library.time_outs[i];
        if (slot.s == s) {
            return &slot;
        }
        if (slot.s == INVALID_SOCKET && free_slot == nullptr) {
            free_slot = &slot;
        }
    }
    if (!make || free_slot == nullptr) {
        return nullptr;
    }
    *free_slot = TimeOuts{s, 0, 0};
    ++library.timed_sockets;
    return free_slot;
}

// A socket closed, or a new one made under a number a closed one had: nothing of an earlier
// socket of that number is kept.
void ForgetSocket(SOCKET s) {
    Library& library = TheLibrary();
    if (library.timed_sockets > 0) {
        if (TimeOuts* time_outs = TimeOutsOf(s, false)) {
            *time_outs = TimeOuts{};
            --library.timed_sockets;
        }
    }
    if (s == library.reset_connection) {
        library.reset_connection = INVALID_SOCKET;
    }
    if (s == library.filled_socket) {
        library.filled_socket = INVALID_SOCKET;
    }
    if (s == library.tries.socket) {
        library.tries = ReceiveTries{};
    }
}

// How long a receive (SO_RCVTIMEO) or a send (SO_SNDTIMEO) on the socket may wait in all: its
// time-out, or without end.
terminal::TimeLeft TimeLeftOf(SOCKET s, int option) {
    const TimeOuts* time_outs = TimeOutsOf(s, false);
    const DWORD milliseconds = time_outs == nullptr    ? 0
                               : option == SO_RCVTIMEO ? time_outs->receive_ms
                                                       : time_outs->send_ms;
    return milliseconds == 0 ? terminal::TimeLeft{} : terminal::MillisecondsLeft(milliseconds);
}

// Waits, through the one wait, until the socket is ready for `events` (or has failed, which the
// next call reports), what the program has shown written first. 1 when ready, 0 when the time
// left has gone, -1 when the wait itself failed (errno).
int WaitForSocket(SOCKET s, short events, terminal::TimeLeft& left) {
    pollfd ready{s, events, 0};
    for (;;) {
        BeforeWaiting();
        const int polled = terminal::WaitFor(&ready, 1, left);
        if (polled > 0) {
            return 1;
        }
        if (polled == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// What a receive gave, as Winsock gives it; whether it filled the buffer is kept.
int ReceiveResult(SOCKET s, ssize_t got, int length) {
    TheLibrary().filled_socket = got == length ? s : INVALID_SOCKET;
    return got >= 0 ? static_cast<int>(got) : FailWithErrno();
}

// Whether this receive is tried before the wait: after a receive that filled its buffer, or
// while tries on this socket have credit, or when the next try without credit is due.
bool TriesFirst(SOCKET s) {
    const Library& library = TheLibrary();
    const ReceiveTries& tries = library.tries;
    return s == library.filled_socket ||
           (s == tries.socket && (tries.credit > 0 || tries.waits_left == 0));
}

// The tries of this socket, begun afresh when another socket's were kept.
ReceiveTries& TriesOf(SOCKET s) {
    ReceiveTries& tries = TheLibrary().tries;
    if (tries.socket != s) {
        tries = ReceiveTries{};
        tries.socket = s;
    }
    return tries;
}

// A try before the wait found data (or the connection's end or failure).
void NoteTryFound(SOCKET s) {
    ReceiveTries& tries = TriesOf(s);
    tries.credit = tries.credit < kMostTryCredit ? tries.credit + 1 : kMostTryCredit;
    tries.waits_left = 0;
    if (tries.credit >= kFirstTryCredit) {
        tries.waits_after = 1;  // earned again: a later lack of credit starts from short gaps
    }
}

// A try found nothing: it spends a credit; once there is none, the next receives wait first.
void NoteTryInVain(SOCKET s) {
    ReceiveTries& tries = TriesOf(s);
    if (tries.credit > 0) {
        --tries.credit;
    }
    if (tries.credit == 0) {
        tries.waits_left = tries.waits_after;
        if (tries.waits_after < kMostWaitsBetweenTries) {
            tries.waits_after *= 2;
        }
    }
}

// A receive that waited first.
void NoteWaitedReceive(SOCKET s) {
    ReceiveTries& tries = TriesOf(s);
    if (tries.waits_left > 0) {
        --tries.waits_left;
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
    // Non-blocking underneath: every call that waits waits in the one wait, and blocks as
    // Winsock's does.
    const int s = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (s < 0) {
        return FailCallWithErrno("socket");
    }
    ForgetSocket(s);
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
    terminal::TimeLeft no_end;
    BeforeWaiting();
    terminal::LetSignalsActIfLongUnwaited();
    for (bool tried = false;; tried = true) {
        if (tried && WaitForSocket(s, POLLIN, no_end) < 0) {
            AfterWaiting();
            return FailCallWithErrno("accept");
        }
        ::sockaddr_in native{};
        socklen_t native_length = sizeof native;
        const int client = ::accept4(s, reinterpret_cast<::sockaddr*>(&native), &native_length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ||
                           IsDeadQueuedConnection(errno))) {
            continue;  // the wait goes on, the signals free to act in it
        }
        AfterWaiting();
        if (client < 0) {
            return FailCallWithErrno("accept");
        }
        ForgetSocket(client);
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
    const auto size = static_cast<std::size_t>(length);
    if (TriesFirst(s)) {
        // The wait is likely needless: what was shown is written, as before a wait, and the
        // receive tried. A stream that never needs to wait still lets the signals in now and
        // then.
        BeforeWaiting();
        terminal::LetSignalsActIfLongUnwaited();
        const ssize_t got = ::recv(s, buffer, size, flags | MSG_DONTWAIT);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            NoteTryFound(s);
            AfterWaiting();
            return ReceiveResult(s, got, length);
        }
        NoteTryInVain(s);
    } else {
        NoteWaitedReceive(s);
    }
    // With a receive time-out the waits for data take at most that long in all, however often a
    // signal interrupts them; the time the program spends writing its output meanwhile is not
    // theirs.
    terminal::TimeLeft left = TimeLeftOf(s, SO_RCVTIMEO);
    for (;;) {
        const int ready = WaitForSocket(s, POLLIN, left);
        if (ready <= 0) {
            AfterWaiting();
            TheLibrary().filled_socket = INVALID_SOCKET;
            return ready == 0 ? FailWith(WSAETIMEDOUT) : FailWithErrno();
        }
        const ssize_t got = ::recv(s, buffer, size, flags | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        AfterWaiting();
        return ReceiveResult(s, got, length);
    }
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    // With a send time-out the waits for room take at most that long in all, however often a
    // signal interrupts them.
    terminal::TimeLeft left = TimeLeftOf(s, SO_SNDTIMEO);
    for (;;) {
        // What the system takes is the client's as soon as the call has taken it, before the
        // program has shown it: so the send itself never waits (the signal rule in
        // platform/console_services.h). When the system can take nothing now, the call waits
        // until it can, in the one wait, and tries again. A peer that has gone must never end
        // the process: no SIGPIPE, an error instead.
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
        const int ready = WaitForSocket(s, POLLOUT, left);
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
    // The system checks the socket and keeps the option too, though a socket that never blocks
    // has no use for it: the layer's waits keep the time.
    const timeval timeout{static_cast<time_t>(milliseconds / 1000),
                          static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    if (::setsockopt(s, SOL_SOCKET, name, &timeout, sizeof timeout) != 0) {
        return FailWithErrno();
    }
    TimeOuts* time_outs = TimeOutsOf(s, milliseconds != 0);
    if (time_outs == nullptr) {
        return milliseconds == 0 ? 0 : FailWith(WSAENOBUFS);  // no slot left to keep it in
    }
    (name == SO_RCVTIMEO ? time_outs->receive_ms : time_outs->send_ms) = milliseconds;
    return 0;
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
    ForgetSocket(s);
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
    ::sockaddr_in peer{};
    peer.sin_family = AF_INET;
    std::memcpy(&peer.sin_addr.s_addr, address, 4);
    // The lookup waits in calls of the resolver that cannot be made part of the one wait: the
    // signals are let in around it, one mask change each way per client.
    BeforeWaiting();
    terminal::LetSignalsIn();
    const int looked_up =
        ::getnameinfo(reinterpret_cast<const ::sockaddr*>(&peer), sizeof peer, library.host_name,
                      sizeof library.host_name, nullptr, 0, NI_NAMEREQD);
    terminal::HoldSignalsBack();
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
