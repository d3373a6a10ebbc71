// What the socket contract test needs from the library it runs against, beyond the win:: calls
// themselves: each side (the Linux layer, the double) makes these situations in its own world.
#pragma once

#include "platform/sockets.h"

namespace socket_contract {

class World {
  public:
    virtual ~World() = default;
    // A socket of the library, made while it is loaded.
    virtual SOCKET OpenSocket() = 0;
    // A listening socket with a client waiting in its queue.
    virtual SOCKET ListeningWithAClient() = 0;
    // Something that is no socket of the library, and stays open after a closesocket of it.
    virtual SOCKET NoSocket() = 0;
    virtual bool StillOpen(SOCKET no_socket) = 0;
    // The system fails the next accept with this errno.
    virtual void FailNextAcceptWith(int system_error) = 0;
    // Back to a fresh world, for the next case.
    virtual void Clear() = 0;
};

// The side the test binary is linked with.
World& TheWorld();

}  // namespace socket_contract
