// The layer's takeovers of Winsock's blocking calls, so that the server's code keeps calling
// Winsock itself: accept, recv, send and gethostbyaddr first take the step before waiting
// (BeforeWaiting, platform/console.h), so that what the operator should see is on the screen and
// in the log while the program waits, and the step after waiting (AfterWaiting) once the call
// returns. The server's unqualified calls reach them through the macros of platform/sockets.h.
#include "platform/console.h"
#include "platform/sockets.h"

// Winsock's own calls, made below.
#undef accept
#undef recv
#undef send
#undef gethostbyaddr

extern "C" {

SOCKET TakeOverAccept(SOCKET listening, sockaddr* peer, int* peer_length) {
    BeforeWaiting();
    const SOCKET client = accept(listening, peer, peer_length);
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
