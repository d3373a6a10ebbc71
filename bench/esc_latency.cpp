// How soon ESC at the restart prompt ends the program: the time from ESC typed on its terminal to
// the process's exit, over a number of runs. The program's first pass is sent to the restart
// prompt by a port that a socket of this tool already listens on.
//
//   esc_latency PROGRAM [RUNS]
//
// Prints each run's time and the smallest, median and largest, in milliseconds.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pty_child.h"

namespace {

using Clock = std::chrono::steady_clock;

// A listening socket on a port the kernel picks, on every address, so that the program's bind to
// that port fails.
int HoldPort(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)) {
        std::perror("esc_latency: holding a port");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Reads the terminal's output until `text` has appeared; false after 10 s without it.
bool ReadUntil(int master, std::string& output, const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    for (int step = 0; step < 100000 && Clock::now() < deadline; ++step) {
        if (output.find(text) != std::string::npos) {
            return true;
        }
        pollfd readable{master, POLLIN, 0};
        if (poll(&readable, 1, 50) > 0) {
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    return output.find(text) != std::string::npos;
}

// Waits until the program reads a key: its terminal has signals off.
bool WaitForKeyRead(int master) {
    for (int step = 0; step < 2000; ++step) {
        termios mode{};
        if (tcgetattr(master, &mode) == 0 && (mode.c_lflag & ISIG) == 0) {
            return true;
        }
        poll(nullptr, 0, 5);
    }
    return false;
}

double MeasureOnce(const std::string& program) {
    int port = 0;
    const int holder = HoldPort(port);
    const bench::PtyChild child = bench::StartUnderPty({program}, {});
    std::string output;
    if (!ReadUntil(child.master, output, "Podaj numer portu")) {
        std::fprintf(stderr, "esc_latency: no port prompt\n");
        std::exit(1);
    }
    bench::TypeKeys(child.master, std::to_string(port) + "\r");
    if (!ReadUntil(child.master, output, "zrestartowa") || !WaitForKeyRead(child.master)) {
        std::fprintf(stderr, "esc_latency: no restart prompt\n");
        std::exit(1);
    }
    const auto typed = Clock::now();
    bench::TypeKeys(child.master, "\033");
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const auto ended = Clock::now();
    close(child.master);
    close(holder);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 27) {
        std::fprintf(stderr, "esc_latency: the program did not exit with status 27\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(ended - typed).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: esc_latency PROGRAM [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        times.push_back(MeasureOnce(argv[1]));
        std::printf("run %d: %.1f ms\n", run + 1, times.back());
    }
    std::sort(times.begin(), times.end());
    std::printf("ESC to exit: smallest %.1f ms, median %.1f ms, largest %.1f ms over %d runs\n",
                times.front(), times[times.size() / 2], times.back(), runs);
    return 0;
}
