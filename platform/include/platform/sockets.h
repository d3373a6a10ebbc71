// The socket library. On Windows this is Winsock 2 itself; on Linux a layer of our own with the
// same names, numbers and behaviour, built on the BSD socket calls.
//
// The wait contract: every call here that can block (accept, recv, send, gethostbyaddr) first
// takes the console's step before waiting (BeforeWaiting, platform/console_services.h), so that the
// log is on the screen and in the redirected file while the program waits for the network, and once
// its wait is over the step after waiting (AfterWaiting), so that what the wait brought is shown
// before a signal ends or stops the program.
#pragma once

#include "platform/windows_stdio_pin.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>

// On Windows the calls that can block reach the layer's takeovers
// (platform/win/socket_takeovers.cpp), which take the steps around the wait and call Winsock
// itself. The server's code calls them unqualified, as Winsock names them; these macros, defined
// only after <winsock2.h> has declared the real ones, name the takeover instead. A takeover for
// call X is TakeOverX, declared here with X's parameters, and a macro `X(...)` naming it; the
// layer's files #undef the macro where they call Winsock's own X. socket, bind and listen, which
// never wait, are taken over too: with accept, these are the calls whose failure ends a pass, and
// their takeovers record it (platform/common/failed_call.h) for the end without a console to
// name. The other calls that never wait (closesocket, setsockopt, WSA...) go to Winsock directly.
extern "C" {
SOCKET TakeOverSocket(int family, int type, int protocol);
int TakeOverBind(SOCKET s, const sockaddr* address, int length);
int TakeOverListen(SOCKET s, int backlog);
SOCKET TakeOverAccept(SOCKET listening, sockaddr* peer, int* peer_length);
int TakeOverRecv(SOCKET client, char* buffer, int length, int flags);
int TakeOverSend(SOCKET client, const char* bytes, int length, int flags);
hostent* TakeOverGethostbyaddr(const char* address, int length, int family);
}
#define socket(family, type, protocol) TakeOverSocket(family, type, protocol)
#define bind(s, address, length) TakeOverBind(s, address, length)
#define listen(s, backlog) TakeOverListen(s, backlog)
#define accept(listening, peer, peer_length) TakeOverAccept(listening, peer, peer_length)
#define recv(client, buffer, length, flags) TakeOverRecv(client, buffer, length, flags)
#define send(client, bytes, length, flags) TakeOverSend(client, bytes, length, flags)
#define gethostbyaddr(address, length, family) TakeOverGethostbyaddr(address, length, family)
#else
#include "platform/unix/winsock.h"
using namespace win;
#endif
