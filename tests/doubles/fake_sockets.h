// A test double of the socket library, chosen at link time: it defines the same win:: calls as the
// Linux layer, answers them from a script and records how they were called. It keeps the rules
// the real library keeps whatever the script says (the socket contract test runs both against
// one table of them): the load count, so a call while nothing is loaded fails with "not
// initialised"; the handles it has handed out, so closing anything else fails with "not a
// socket"; and an address too short for IPv4 is refused.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace fake_sockets {

// One answer of recv: a chunk of bytes, an orderly close (0) or a failure (SOCKET_ERROR).
struct Receive {
    int result = 0;
    std::string bytes;
    int error = 0;  // WSAGetLastError after a failure
};

inline Receive Chunk(std::string bytes) {
    return Receive{static_cast<int>(bytes.size()), std::move(bytes), 0};
}

// One answer of accept: a connected client from an IPv4 address, or a failure.
struct Accept {
    SOCKET result = INVALID_SOCKET;
    std::uint32_t peer = 0;  // the peer's IPv4 address, in network byte order
    int error = 0;           // WSAGetLastError after a failure
};

inline Accept Client(SOCKET s, std::uint32_t peer) {
    return Accept{s, peer, 0};
}

inline Accept AcceptError(int error) {
    return Accept{INVALID_SOCKET, 0, error};
}

// 127.0.0.1 in network byte order.
inline const std::uint32_t kLoopback = htonl(0x7F000001);

struct Script {
    int startup_result = 0;        // what WSAStartup returns; nonzero leaves the library unloaded
    int socket_error = 0;          // nonzero: socket() fails with this error
    SOCKET next_socket = 7;        // the handle socket() gives
    int bind_error = 0;            // nonzero: bind() fails with this error
    int listen_error = 0;          // nonzero: listen() fails with this error
    int close_error = 0;           // nonzero: closesocket() of a real handle fails with this error
    std::deque<Receive> receives;  // answered in order; when none is left, recv reports a close
    // How many bytes each send call takes at most, in order, or SOCKET_ERROR for a failed call;
    // when none is left a send takes everything.
    std::deque<int> send_plan;
    int send_error = WSAECONNRESET;
    // Answered in order; when none is left, accept fails with WSAEINVAL (no listening socket).
    std::deque<Accept> accepts;
    // The name gethostbyaddr gives every address; none: it finds no entry.
    std::optional<std::string> host_name;
};

// One setsockopt call that took its option.
struct OptionSet {
    SOCKET s = INVALID_SOCKET;
    int name = 0;  // SO_RCVTIMEO or SO_SNDTIMEO
    DWORD milliseconds = 0;
};

struct Record {
    int loads = 0;  // successful loads not yet released
    std::vector<WORD> requested_versions;
    int last_error = 0;
    sockaddr_in bound{};
    int bound_length = 0;
    int backlog = -1;
    std::vector<SOCKET> closed;  // every closesocket call, in order
    // The handles socket() and accept() have handed out and closesocket has not yet released,
    // in the order they were handed out.
    std::vector<SOCKET> open;
    int accept_calls = 0;
    std::vector<int> accept_lengths;     // the address length each accept was given
    std::vector<OptionSet> options;      // the time-outs set, in order
    std::vector<std::uint32_t> lookups;  // the address each gethostbyaddr was given
    std::vector<int> receive_lengths;    // the length passed to each recv
    std::vector<int> receive_flags;
    std::vector<std::string> sends;  // the bytes each send call was given
    std::vector<int> send_flags;
    std::string sent;  // every byte a send took, in order
    // How many bytes standard output held when each send was called.
    std::vector<long> output_size_at_send;
};

Script& TheScript();
Record& TheRecord();
// A fresh script and record, the library unloaded.
void Reset();

}  // namespace fake_sockets
