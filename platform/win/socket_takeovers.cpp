// The layer's takeovers of Winsock's blocking calls, so that the server's code keeps calling
// Winsock itself: accept, recv, send and gethostbyaddr first take the step before waiting
// (BeforeWaiting, platform/console.h), so that what the operator should see is on the screen and
// in the log while the program waits, and the step after waiting (AfterWaiting) once the call
// returns. The server's unqualified calls reach them through the macros of platform/sockets.h.
// socket, bind, listen and accept record their failure, the call's name and its error number,
// for the end without a console to name (platform/common/failed_call.h); a socket made forgets
// the last pass's.
#include "platform/common/failed_call.h"
#include "platform/console.h"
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
    BeforeWaiting();
    const int sent = send(client, bytes, length, flags);
    AfterWaiting();
    return sent;
}

hostent* TakeOverGethostbyaddr(const char* address, int length, int family) {
    BeforeWaiting();
    hostent* const host = gethostbyaddr(address, length, family);
    AfterWaiting();
    return host;
}

}  // extern "C"
