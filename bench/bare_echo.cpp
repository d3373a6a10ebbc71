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

#include "echo_loop.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_echo PORT\n");
        return 2;
    }
    const int listener = bench::OpenListener(std::atoi(argv[1]), "bare_echo");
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
        char buffer[bench::kChunk];
        for (;;) {
            const ssize_t received = recv(client, buffer, bench::kChunk, 0);
            if (received <= 0 || !bench::SendAll(client, buffer, received)) {
                break;
            }
        }
        close(client);
    }
}
