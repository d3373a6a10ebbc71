// The server's control flow: a pass (load, port, open, serve, close, unload, the restart
// prompt's key), the accept loop and the service loop of one client.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

// ESC at the restart prompt; also the exit status.
constexpr int kQuitKey = 27;

// Runs exchanges with one client until it closes the connection or the connection breaks.
void ServeClient(SOCKET client);

// Serves clients one after another until accept fails.
void AcceptClients(SOCKET listening);

// One pass: load, port, open on `listening_address` (host byte order; INADDR_ANY for every local
// address), serve, close, unload, then the restart prompt. Returns its key.
int RunPass(std::uint32_t listening_address);
