// The bare limit of the benchmark: an echo server with nothing but the network in its loop.
// One client at a time, blocking accept, recv of at most 4095 bytes, send of all of them back;
// no output at all.
//
//   bare_echo PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kChunk = 4095;
constexpr int kBacklog = 5;

int OpenListener(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, kBacklog) != 0) {
        std::perror("bare_echo");
        std::exit(1);
    }
    return fd;
}

bool SendAll(int fd, const char* bytes, ssize_t n) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_echo PORT\n");
        return 2;
    }
    const int listener = OpenListener(std::atoi(argv[1]));
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        const int client = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            std::perror("bare_echo: accept");
            return 1;
        }
        char buffer[kChunk];
        for (;;) {
            const ssize_t received = recv(client, buffer, kChunk, 0);
            if (received <= 0 || !SendAll(client, buffer, received)) {
                break;
            }
        }
        close(client);
    }
}
