// The server's control flow: a pass (load, port, open, serve, close, unload, the restart
// prompt's key), the accept loop and the service loop of one client.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

// ESC at the restart prompt; also the exit status.
constexpr int kQuitKey = 27;

// Runs exchanges with one client until it closes the connection or the connection breaks.
void ServeClient(SOCKET client);

// Serves clients one after another until accept fails. With an idle time-out (milliseconds; 0:
// none) a client that neither sends nor takes its echo for that long is served no more: its
// receive or send fails with WSAETIMEDOUT, which ends it as a broken connection.
void AcceptClients(SOCKET listening, std::uint32_t idle_timeout_ms = 0);

// One pass: load, port, open on `listening_address` (host byte order; INADDR_ANY for every local
// address), serve (with the idle time-out in seconds; 0: none), close, unload, then the restart
// prompt. Returns its key.
int RunPass(std::uint32_t listening_address, std::uint32_t idle_timeout_seconds = 0);
