// Captures the bytes serwer-echo puts on its terminal for one client, for the log limit
// (log_echo) to replay: accept.bin (from the accept to the first receive), exchange_head.bin and
// exchange_tail.bin (one exchange of a 16-byte message: the bytes before the echoed message and
// after it, up to the next receive), close.bin (the end of the connection).
//
//   capture_log SERVER OUT_DIR PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "echo_loop.h"
#include "pty_child.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMessage[] = "0123456789abcdef";  // 16 bytes, as the pingpong mode sends
constexpr int kQuietMs = 300;
constexpr auto kPartTimeout = std::chrono::seconds(10);

struct Capture {
    bench::PtyChild child;
};

[[noreturn]] void Fail(const Capture& capture, const std::string& what) {
    std::fprintf(stderr, "capture_log: %s\n", what.c_str());
    kill(capture.child.pid, SIGKILL);
    std::exit(1);
}

// Reads the terminal until `marker` has appeared in what came and then nothing more has come
// for kQuietMs. Returns what came. Every wait is bounded (kPartTimeout).
std::string ReadPart(const Capture& capture, const std::string& marker) {
    std::string part;
    const Clock::time_point give_up = Clock::now() + kPartTimeout;
    for (;;) {
        const bool complete = part.find(marker) != std::string::npos;
        pollfd wait_for{capture.child.master, POLLIN, 0};
        const int ready = poll(&wait_for, 1, complete ? kQuietMs : 50);
        if (ready == 0 && complete) {
            return part;
        }
        if (ready > 0) {
            char buffer[4096];
            const ssize_t got = read(capture.child.master, buffer, sizeof buffer);
            if (got <= 0) {
                Fail(capture, "the server ended while waiting for \"" + marker + "\"");
            }
            part.append(buffer, static_cast<std::size_t>(got));
        }
        if (Clock::now() > give_up) {
            Fail(capture, "no \"" + marker + "\" on the terminal within 10 s");
        }
    }
}

int ConnectTo(const Capture& capture, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval stall{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Fail(capture, "cannot connect to the server");
    }
    return fd;
}

void WriteFile(const Capture& capture, const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        Fail(capture, "cannot write " + path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // One that bench/run has taken from the project's port hand-out and holds meanwhile.
    const int port = argc == 4 ? std::atoi(argv[3]) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: capture_log SERVER OUT_DIR PORT\n");
        return 2;
    }
    const std::string out = argv[2];
    bench::PtyOptions options;
    options.raw_output = true;  // no output processing: the files hold what the server wrote
    Capture capture{bench::StartUnderPty({argv[1]}, options)};

    ReadPart(capture, "Podaj numer portu");
    bench::TypeKeys(capture.child.master, std::to_string(port) + "\r");
    ReadPart(capture, "Rozpocz\xC4\x99to oczekiwanie");

    const int client = ConnectTo(capture, port);
    const std::string accept_part = ReadPart(capture, "nas\xC5\x82uchiwanie");

    const std::string message = kMessage;
    if (send(client, message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size())) {
        Fail(capture, "cannot send the message");
    }
    std::string echo(message.size(), '\0');
    std::size_t got = 0;
    while (got < echo.size()) {
        const ssize_t n = recv(client, echo.data() + got, echo.size() - got, 0);
        if (n <= 0) {
            Fail(capture, "no echo of the message");
        }
        got += static_cast<std::size_t>(n);
    }
    const std::string exchange = ReadPart(capture, "nas\xC5\x82uchiwanie");
    const std::size_t at = exchange.find(message);
    if (echo != message || at == std::string::npos ||
        exchange.find("Odebrano") == std::string::npos) {
        Fail(capture, "the exchange did not show the message and its report");
    }

    close(client);
    const std::string close_part = ReadPart(capture, "Trwa oczekiwanie");

    WriteFile(capture, out + "/accept.bin", accept_part);
    WriteFile(capture, out + "/exchange_head.bin", exchange.substr(0, at));
    WriteFile(capture, out + "/exchange_tail.bin", exchange.substr(at + message.size()));
    WriteFile(capture, out + "/close.bin", close_part);
    std::printf("accept=%zu exchange=%zu close=%zu\n", accept_part.size(), exchange.size(),
                close_part.size());

    kill(capture.child.pid, SIGTERM);
    int status = 0;
    waitpid(capture.child.pid, &status, 0);
    return 0;
}
