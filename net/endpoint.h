// The network side: the socket library, the listening endpoint and one echo exchange. Each
// operation reports its own outcome on standard output, in Polish.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

// What SetupServerSocket writes to the caller's endpoint status, and only on failure; the caller
// presets it to 0.
constexpr int kSocketFailed = 1;
constexpr int kBindFailed = 2;
constexpr int kCloseFailed = 4;

// What EchoOnce returns.
constexpr int kExchangeDone = 0;      // the connection stays open
constexpr int kPeerClosed = 1;        // the client closed its end
constexpr int kConnectionBroken = 2;  // the connection failed

// A line end and 80 full stops, with no line end after them.
inline constexpr char kDottedSeparator[] =
    "\n................................................................................";

// Loads (true) or unloads (false) the socket library, Winsock 2.2.
void SetupWinsock(bool load);

// Open (true): a TCP socket listening at `port` on `address` (host byte order), every local IPv4
// address unless one is given, backlog 5. Returns it, or INVALID_SOCKET when no socket could be
// made. An address that is not this machine's fails at bind, as any bind failure does. A port
// outside 1-65535 is refused as a failed bind is (kBindFailed, no bind, no listen); after that, a
// failed bind or a failed listen it returns the socket it made, so that the close can release it.
// Close (false): closes `socket_handle` and returns INVALID_SOCKET.
// Close (false) reads no address.
SOCKET SetupServerSocket(bool open, SOCKET socket_handle, int port, int& status,
                         std::uint32_t address = INADDR_ANY);

// Receives one chunk from the client, sends every byte of it back, shows it and the count sent.
// When a send fails it shows the chunk and the send's error number in place of the count, and
// returns kConnectionBroken.
int EchoOnce(SOCKET client);
