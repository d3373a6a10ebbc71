// What platform/sockets.h includes on Linux in place of <winsock2.h>: Winsock 2 made by
// platform/unix/winsock.cpp on the BSD socket calls, the calls, types and error numbers the server
// uses, with Winsock's behaviour. The library must be loaded (WSAStartup) before a socket can be
// made, errors are Winsock's numbers, interrupted calls are carried on, and a send never raises
// SIGPIPE. The calls block as Winsock's do, waiting in the console layer's one wait
// (platform/unix/waiting.h) on sockets that never block underneath. Namespace win holds these
// names only.
#pragma once

#include <bit>
#include <cstdint>

// A file that also uses the system's socket headers includes them first: their macros of these
// names are undone here, and the names are Winsock's from then on.
#undef AF_INET
#undef SOCK_STREAM
#undef IPPROTO_TCP
#undef INADDR_ANY
#undef htons
#undef htonl

namespace win {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;  // names nothing open; closing it fails
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_TCP = 6;
constexpr std::uint32_t INADDR_ANY = 0;

// Winsock's error numbers, as WSAGetLastError gives them.
constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSANO_DATA = 11004;  // a lookup found the address but no name for it

using WORD = std::uint16_t;
using DWORD = std::uint32_t;
constexpr WORD MAKEWORD(int low, int high) {
    return static_cast<WORD>((low & 0xFF) | ((high & 0xFF) << 8));
}

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

struct in_addr {
    std::uint32_t s_addr;  // network byte order
};

struct sockaddr {
    std::uint16_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    std::int16_t sin_family;
    std::uint16_t sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};

struct hostent {
    char* h_name;
    char** h_aliases;
    std::int16_t h_addrtype;
    std::int16_t h_length;
    char** h_addr_list;
};

int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
int WSAGetLastError();

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int closesocket(SOCKET s);

// Socket options, as Winsock takes them: SO_RCVTIMEO and SO_SNDTIMEO at SOL_SOCKET, each a DWORD
// of milliseconds (0: no time-out). A receive whose waits for data take that long, or a send
// whose waits for room do, fails with WSAETIMEDOUT; what the program does between the waits
// (writing its screen and log before each) does not count. The layer keeps the time-outs itself,
// until closesocket, for at most 16 sockets at a time: one more fails with WSAENOBUFS. Any other
// option fails with WSAENOPROTOOPT. The numbers are the system's own, so that a file that
// includes the system's socket header as well means the same by them.
#ifndef SOL_SOCKET
constexpr int SOL_SOCKET = 1;
#endif
#ifndef SO_RCVTIMEO
constexpr int SO_RCVTIMEO = 20;
#endif
#ifndef SO_SNDTIMEO
constexpr int SO_SNDTIMEO = 21;
#endif
int setsockopt(SOCKET s, int level, int name, const char* value, int length);

// Reverse lookup; the entry lives until the next call.
hostent* gethostbyaddr(const char* address, int length, int family);
// Dotted-decimal text of the address; the text lives until the next call.
char* inet_ntoa(in_addr address);

// Host to network byte order.
constexpr std::uint16_t htons(std::uint16_t value) {
    if constexpr (std::endian::native == std::endian::big) {
        return value;
    }
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

constexpr std::uint32_t htonl(std::uint32_t value) {
    if constexpr (std::endian::native == std::endian::big) {
        return value;
    }
    return __builtin_bswap32(value);
}

}  // namespace win
