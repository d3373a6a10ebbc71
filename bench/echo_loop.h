// Socket helpers the bench programs share: a free loopback port, and the reference servers'
// listening socket, accept and whole-chunk send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bench {

constexpr int kChunk = 4095;
constexpr int kBacklog = 5;

// A blocking TCP socket listening on every local IPv4 address; `who` names the program when it
// cannot be had, and the program ends.
inline int OpenListener(int port, const char* who) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, kBacklog) != 0) {
        std::perror(who);
        std::exit(1);
    }
    return fd;
}

// The next client; `who` names the program when accept fails for good, and the program ends.
inline int AcceptClient(int listener, sockaddr_in& peer, socklen_t& peer_length, const char* who) {
    for (;;) {
        peer = sockaddr_in{};
        peer_length = sizeof peer;
        const int client = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (client >= 0) {
            return client;
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            std::perror(who);
            std::exit(1);
        }
    }
}

// Sends all n bytes; false when the client has gone.
inline bool SendAll(int fd, const char* bytes, ssize_t n) {
    while (n > 0) {
        const ssize_t sent = send(fd, bytes, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (sent < 0) {
            return false;
        }
        bytes += sent;
        n -= sent;
    }
    return true;
}

}  // namespace bench
