// Stand-ins the linker puts in place of Winsock's blocking calls (`-Wl,--wrap`,
// platform/CMakeLists.txt), so that the server's code keeps calling Winsock itself: accept, recv,
// send and gethostbyaddr first take the step before waiting (BeforeWaiting, platform/console.h),
// so that what the operator should see is on the screen and in the log while the program waits,
// and the step after waiting (AfterWaiting) once the call returns.
// Each call goes through Winsock's import slot (__imp_NAME); the stand-in is a slot of our own
// holding the stand-in's address, and the real slot stays reachable as __real___imp_NAME.
#include "platform/console.h"
#include "platform/sockets.h"

namespace {

using AcceptCall = SOCKET(WSAAPI*)(SOCKET, sockaddr*, int*);
using ReceiveCall = int(WSAAPI*)(SOCKET, char*, int, int);
using SendCall = int(WSAAPI*)(SOCKET, const char*, int, int);
using LookUpCall = hostent*(WSAAPI*)(const char*, int, int);

}  // namespace

extern "C" {

extern AcceptCall __real___imp_accept;
extern ReceiveCall __real___imp_recv;
extern SendCall __real___imp_send;
extern LookUpCall __real___imp_gethostbyaddr;

}  // extern "C"

namespace {
SOCKET WSAAPI AcceptAfterDrawing(SOCKET listening, sockaddr* peer, int* peer_length) {
    BeforeWaiting();
    const SOCKET client = __real___imp_accept(listening, peer, peer_length);
    AfterWaiting();
    return client;
}

int WSAAPI ReceiveAfterDrawing(SOCKET client, char* buffer, int length, int flags) {
    BeforeWaiting();
    const int received = __real___imp_recv(client, buffer, length, flags);
    AfterWaiting();
    return received;
}

int WSAAPI SendAfterDrawing(SOCKET client, const char* bytes, int length, int flags) {
    BeforeWaiting();
    const int sent = __real___imp_send(client, bytes, length, flags);
    AfterWaiting();
    return sent;
}

hostent* WSAAPI LookUpAfterDrawing(const char* address, int length, int family) {
    BeforeWaiting();
    hostent* const host = __real___imp_gethostbyaddr(address, length, family);
    AfterWaiting();
    return host;
}

}  // namespace

extern "C" {

AcceptCall __wrap___imp_accept = AcceptAfterDrawing;
ReceiveCall __wrap___imp_recv = ReceiveAfterDrawing;
SendCall __wrap___imp_send = SendAfterDrawing;
LookUpCall __wrap___imp_gethostbyaddr = LookUpAfterDrawing;

}  // extern "C"
