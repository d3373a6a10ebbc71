// The layer's takeovers of Winsock's blocking calls, so that the server's code keeps calling
// Winsock itself: accept, recv, send and gethostbyaddr first take the step before waiting
// (BeforeWaiting, platform/console_services.h), so that what the operator should see is on the
// screen and in the log while the program waits, and the step after waiting (AfterWaiting) once the
// call returns. The server's unqualified calls reach them through the macros of platform/sockets.h.
// socket, bind, listen and accept record their failure, the call's name and its error number,
// for the end without a console to name (platform/common/failed_call.h); a socket made forgets
// the last pass's.
//
// A send is the exception: its tries never wait. The console's output lock (platform/win/output.h)
// is taken before each try (AfterWaiting) and kept until the next wait, so that once the client
// can have its echo, the exchange's rows are drawn and written out before a control event ends
// the program; the wait for room in the socket comes between tries, with the output written out
// and its lock let go (BeforeWaiting), as a key read's wait does. The wait is bounded by the
// socket's send time-out (SO_SNDTIMEO) when one is set, as Winsock's own send is: past it the send
// fails with WSAETIMEDOUT.
#include <algorithm>

#include "platform/common/failed_call.h"
#include "platform/console_services.h"
#include "platform/sockets.h"

// Winsock's own calls, made below.
#undef socket
#undef bind
#undef listen
#undef accept
#undef recv
#undef send
#undef gethostbyaddr

namespace {

// Records the failed call; its error number stays the last error, for the server to read.
void RecordFailure(const char* name) {
    const int error = WSAGetLastError();
    console_text::RecordFailedSocketCall(name, error);
    WSASetLastError(error);
}

// The longest single wait for room: a connection reset meanwhile is seen by the next try, however
// the wait reports it.
constexpr DWORD kRoomWaitMs = 1000;

// The socket's send time-out (SO_SNDTIMEO), 0 for none.
DWORD SendTimeOutMs(SOCKET client) {
    DWORD time_out_ms = 0;
    int size = sizeof time_out_ms;
    if (getsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&time_out_ms), &size) !=
        0) {
        return 0;
    }
    return time_out_ms;
}

// One try of Winsock's send that never waits: the socket is non-blocking for the try only (the
// server's sockets are blocking). WSAEWOULDBLOCK when there is no room; Winsock's error of the try
// is kept either way.
int SendWithoutWaiting(SOCKET client, const char* bytes, int length, int flags) {
    u_long non_blocking = 1;
    ioctlsocket(client, FIONBIO, &non_blocking);
    const int sent = send(client, bytes, length, flags);
    const int error = WSAGetLastError();
    non_blocking = 0;
    ioctlsocket(client, FIONBIO, &non_blocking);
    WSASetLastError(error);
    return sent;
}

// Waits at most `wait_ms` for room to send; false, with Winsock's error, when the wait fails.
bool WaitForRoom(SOCKET client, DWORD wait_ms) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(client, &writable);
    timeval bound{};
    bound.tv_sec = static_cast<long>(wait_ms / 1000);
    bound.tv_usec = static_cast<long>(wait_ms % 1000 * 1000);
    return select(0, nullptr, &writable, nullptr, &bound) != SOCKET_ERROR;
}

}  // namespace

extern "C" {

SOCKET TakeOverSocket(int family, int type, int protocol) {
    const SOCKET made = socket(family, type, protocol);
    if (made == INVALID_SOCKET) {
        RecordFailure("socket");
    } else {
        console_text::ForgetFailedSocketCall();
    }
    return made;
}

int TakeOverBind(SOCKET s, const sockaddr* address, int length) {
    const int result = bind(s, address, length);
    if (result == SOCKET_ERROR) {
        RecordFailure("bind");
    }
    return result;
}

int TakeOverListen(SOCKET s, int backlog) {
    const int result = listen(s, backlog);
    if (result == SOCKET_ERROR) {
        RecordFailure("listen");
    }
    return result;
}

SOCKET TakeOverAccept(SOCKET listening, sockaddr* peer, int* peer_length) {
    BeforeWaiting();
    const SOCKET client = accept(listening, peer, peer_length);
    if (client == INVALID_SOCKET) {
        RecordFailure("accept");
    }
    AfterWaiting();
    return client;
}

int TakeOverRecv(SOCKET client, char* buffer, int length, int flags) {
    BeforeWaiting();
    const int received = recv(client, buffer, length, flags);
    AfterWaiting();
    return received;
}

int TakeOverSend(SOCKET client, const char* bytes, int length, int flags) {
    const DWORD time_out_ms = SendTimeOutMs(client);
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        AfterWaiting();
        const int sent = SendWithoutWaiting(client, bytes, length, flags);
        if (sent != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK) {
            return sent;
        }
        DWORD wait_ms = kRoomWaitMs;
        if (time_out_ms != 0) {
            const ULONGLONG waited = GetTickCount64() - start;
            if (waited >= time_out_ms) {
                WSASetLastError(WSAETIMEDOUT);
                return SOCKET_ERROR;
            }
            wait_ms = static_cast<DWORD>(std::min<ULONGLONG>(wait_ms, time_out_ms - waited));
        }
        BeforeWaiting();
        if (!WaitForRoom(client, wait_ms)) {
            return SOCKET_ERROR;
        }
    }
}

hostent* TakeOverGethostbyaddr(const char* address, int length, int family) {
    BeforeWaiting();
    hostent* const host = gethostbyaddr(address, length, family);
    AfterWaiting();
    return host;
}

}  // extern "C"
