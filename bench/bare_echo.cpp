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
        socklen_t peer_length = 0;
        const int client = bench::AcceptClient(listener, peer, peer_length, "bare_echo: accept");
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
