// The log limit of the benchmark: the bare echo loop plus what serwer-echo must do for its log,
// done the cheapest way. Per client the same reverse lookup (getnameinfo, NI_NAMEREQD); per client
// event and per exchange exactly one write to the terminal of the bytes serwer-echo puts there
// for it. Those bytes were captured from serwer-echo itself (capture_log): the accept of a client,
// one exchange (the text before the echoed message, the message, the text after it) and the end
// of a connection. An exchange is replayed with the bytes that really came in.
//
//   log_echo PORT SAMPLE_DIR
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "echo_loop.h"

namespace {

using bench::kChunk;
using bench::SendAll;

struct Sample {
    std::vector<char> accept;
    std::vector<char> exchange_head;
    std::vector<char> exchange_tail;
    std::vector<char> close;
};

std::vector<char> ReadSample(const std::string& directory, const char* name) {
    std::ifstream file(directory + "/" + name, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "log_echo: cannot read %s/%s\n", directory.c_str(), name);
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteAll(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t written = write(fd, bytes, n);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: log_echo PORT SAMPLE_DIR\n");
        return 2;
    }
    const Sample sample{ReadSample(argv[2], "accept.bin"), ReadSample(argv[2], "exchange_head.bin"),
                        ReadSample(argv[2], "exchange_tail.bin"), ReadSample(argv[2], "close.bin")};
    // One exchange's terminal text is assembled here: head, the received bytes, tail.
    std::vector<char> text(sample.exchange_head.size() + kChunk + sample.exchange_tail.size());
    std::copy(sample.exchange_head.begin(), sample.exchange_head.end(), text.begin());
    char* const received_at = text.data() + sample.exchange_head.size();

    const int listener = bench::OpenListener(std::atoi(argv[1]), "log_echo");
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_length = 0;
        const int client = bench::AcceptClient(listener, peer, peer_length, "log_echo: accept");
        char host[NI_MAXHOST];
        getnameinfo(reinterpret_cast<const sockaddr*>(&peer), peer_length, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD);
        WriteAll(STDOUT_FILENO, sample.accept.data(), sample.accept.size());
        for (;;) {
            const ssize_t received = recv(client, received_at, kChunk, 0);
            if (received <= 0 || !SendAll(client, received_at, received)) {
                break;
            }
            const auto n = static_cast<std::size_t>(received);
            std::copy(sample.exchange_tail.begin(), sample.exchange_tail.end(), received_at + n);
            WriteAll(STDOUT_FILENO, text.data(),
                     sample.exchange_head.size() + n + sample.exchange_tail.size());
        }
        WriteAll(STDOUT_FILENO, sample.close.data(), sample.close.size());
        close(client);
    }
}
