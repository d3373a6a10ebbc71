// Load client for the echo benchmark: plain blocking sockets on 127.0.0.1.
//
//   load_client pingpong PORT [--count N] [--size B] [--deadline S] [--watch-pid PID]
//   load_client stream   PORT [--mib M] [--max-seconds T] [--window-kib W] [--deadline S]
//   load_client connect  PORT [--count N] [--size B] [--deadline S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "echo_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 4095;
// The content pattern repeats with a prime period, so it never lines up with the chunk size.
constexpr std::size_t kPatternPeriod = 65521;
constexpr int kStallSeconds = 10;

struct Options {
    std::string mode;
    int port = 0;
    long count = 1000;
    std::size_t size = 16;
    long mib = 16;
    long window_kib = 64;
    double max_seconds = 0;  // stream: stop sending after this long (0: send all)
    double deadline_seconds = 120;
    long watch_pid = -1;
};

struct Pattern {
    // Twice the period, so any window of up to one period is contiguous.
    std::vector<char> bytes;
};

// Printable ASCII only: the servers show what they echo, and a control byte would change what
// they put on the terminal; no zero byte either.
Pattern MakePattern() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Pattern pattern;
    pattern.bytes.resize(2 * kPatternPeriod);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < kPatternPeriod; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        pattern.bytes[i] = kAlphabet[state % (sizeof kAlphabet - 1)];
        pattern.bytes[i + kPatternPeriod] = pattern.bytes[i];
    }
    return pattern;
}

const char* PatternAt(const Pattern& pattern, std::uint64_t offset) {
    return pattern.bytes.data() + offset % kPatternPeriod;
}

[[noreturn]] void Fail(const std::string& mode, const std::string& what) {
    std::fprintf(stderr, "load_client %s: FAILED: %s\n", mode.c_str(), what.c_str());
    std::exit(1);
}

struct Deadline {
    Clock::time_point at;
    bool Passed() const {
        return Clock::now() >= at;
    }
};

void SetTimeouts(int fd) {
    timeval stall{kStallSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects to 127.0.0.1:port. A refused connection is tried again (every 20 ms, until the
// deadline or 10 s) only when retry is set: the server may still be starting.
int ConnectTo(const Options& options, const Deadline& deadline, bool retry) {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(kStallSeconds);
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            Fail(options.mode, std::string("socket: ") + std::strerror(errno));
        }
        SetTimeouts(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(options.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        const int error = errno;
        close(fd);
        if (!retry || error != ECONNREFUSED || deadline.Passed() || Clock::now() >= give_up) {
            Fail(options.mode, std::string("connect: ") + std::strerror(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SendAll(const Options& options, int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(options.mode, std::string("send: ") + std::strerror(errno));
        }
        bytes += sent;
        n -= static_cast<std::size_t>(sent);
    }
}

// Receives exactly n bytes into buffer; fails on EOF, error or stall.
void ReceiveExactly(const Options& options, int fd, char* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t received = recv(fd, buffer + got, n - got, 0);
        if (received > 0) {
            got += static_cast<std::size_t>(received);
            continue;
        }
        if (received < 0 && errno == EINTR) {
            continue;
        }
        Fail(options.mode, received == 0
                               ? "the server closed the connection early (" + std::to_string(got) +
                                     " of " + std::to_string(n) + " bytes of an echo)"
                               : std::string("recv: ") + std::strerror(errno));
    }
}

// After the last expected byte: the connection must bring no extra byte. Waits up to `wait`
// for the server to close; a server that keeps the connection open is not a fault.
void ExpectNothingMore(const Options& options, int fd, std::chrono::milliseconds wait) {
    timeval short_wait{0, static_cast<suseconds_t>(wait.count() * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    char extra[256];
    const ssize_t received = recv(fd, extra, sizeof extra, 0);
    if (received > 0) {
        Fail(options.mode, std::to_string(received) + " bytes more than were sent came back");
    }
}

long ReadStatusKib(long pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ':') {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// N round trips of a B-byte message (16 by default) on one connection. With --watch-pid, VmHWM of
// that process after the first 1% of the round trips (at least one, so the connection has been
// accepted and looked up) and after the last one.
int RunPingpong(const Options& options, const Pattern& pattern, const Deadline& deadline) {
    if (options.size == 0 || options.size > kChunk) {
        Fail(options.mode, "--size must be 1 to 4095");
    }
    const int fd = ConnectTo(options, deadline, true);
    std::vector<char> reply(options.size);
    const long watch_at = options.count / 100 > 0 ? options.count / 100 : 1;
    long hwm_start = -1;
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < options.count; ++i) {
        const char* message = PatternAt(pattern, static_cast<std::uint64_t>(i) * options.size);
        SendAll(options, fd, message, options.size);
        ReceiveExactly(options, fd, reply.data(), options.size);
        if (std::memcmp(reply.data(), message, options.size) != 0) {
            Fail(options.mode, "round trip " + std::to_string(i) + " came back changed");
        }
        if (i + 1 == watch_at && options.watch_pid > 0) {
            hwm_start = ReadStatusKib(options.watch_pid, "VmHWM");
        }
        if ((i & 255) == 0 && deadline.Passed()) {
            Fail(options.mode, "deadline passed after " + std::to_string(i) + " round trips");
        }
    }
    const double seconds = SecondsSince(start);
    std::string memory;
    if (options.watch_pid > 0) {
        memory = " hwm_start_kib=" + std::to_string(hwm_start) +
                 " hwm_end_kib=" + std::to_string(ReadStatusKib(options.watch_pid, "VmHWM")) +
                 " rss_end_kib=" + std::to_string(ReadStatusKib(options.watch_pid, "VmRSS"));
    }
    shutdown(fd, SHUT_WR);
    ExpectNothingMore(options, fd, std::chrono::milliseconds(500));
    close(fd);
    std::printf("pingpong rate=%.1f unit=round-trips/s count=%ld seconds=%.3f%s\n",
                static_cast<double>(options.count) / seconds, options.count, seconds,
                memory.c_str());
    return 0;
}

// M MiB sent in 4095-byte chunks while a second thread reads the echo back; at most 64 KiB
// (--window-kib) on their way at any time. Without such a bound ncat's --exec relay deadlocks (it
// blocks writing to cat while cat blocks writing to it). With --max-seconds T the sending stops
// after T seconds (the rate counts what was sent and echoed), so a slow server cannot stretch it.
int RunStream(const Options& options, const Pattern& pattern, const Deadline& deadline) {
    const std::uint64_t total = static_cast<std::uint64_t>(options.mib) * 1024 * 1024;
    const std::uint64_t window = static_cast<std::uint64_t>(options.window_kib) * 1024;
    const auto send_for = std::chrono::duration<double>(options.max_seconds);
    const int fd = ConnectTo(options, deadline, true);
    // What the reader has had back so far: the writer keeps at most `window` bytes on their way.
    std::atomic<std::uint64_t> echoed{0};
    // How much will be sent in all: lowered by the writer, before it sends its last chunk, when
    // sending has taken --max-seconds; so the reader never waits for bytes that will not come.
    std::atomic<std::uint64_t> volume{total};
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
        std::uint64_t sent = 0;
        while (sent < volume.load()) {
            const std::size_t n =
                total - sent < kChunk ? static_cast<std::size_t>(total - sent) : kChunk;
            for (std::uint64_t back = echoed.load(); sent + n - back > window;
                 back = echoed.load()) {
                echoed.wait(back);
            }
            if (options.max_seconds > 0 && Clock::now() - start > send_for) {
                volume.store(sent + n);
            }
            SendAll(options, fd, PatternAt(pattern, sent), n);
            sent += n;
        }
        // No half-close here: some servers (ncat --exec) drop what is still on its way back
        // once they see the end of the input.
    });
    std::vector<char> buffer(1 << 16);
    std::uint64_t received = 0;
    while (received < volume.load()) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            Fail(options.mode, (got == 0 ? std::string("the server closed the connection")
                                         : std::string("recv: ") + std::strerror(errno)) +
                                   " after " + std::to_string(received) + " bytes");
        }
        if (received + static_cast<std::uint64_t>(got) > volume.load()) {
            Fail(options.mode, "more bytes came back than were sent");
        }
        // Compare in pieces that stay within one period of the pattern.
        std::size_t checked = 0;
        while (checked < static_cast<std::size_t>(got)) {
            const std::uint64_t offset = received + checked;
            std::size_t piece = static_cast<std::size_t>(got) - checked;
            if (piece > kPatternPeriod) {
                piece = kPatternPeriod;
            }
            if (std::memcmp(buffer.data() + checked, PatternAt(pattern, offset), piece) != 0) {
                Fail(options.mode,
                     "the echo differs from what was sent near byte " + std::to_string(offset));
            }
            checked += piece;
        }
        received += static_cast<std::uint64_t>(got);
        echoed.store(received);
        echoed.notify_one();
        if (deadline.Passed()) {
            Fail(options.mode, "deadline passed after " + std::to_string(received) + " bytes");
        }
    }
    const double seconds = SecondsSince(start);
    writer.join();
    shutdown(fd, SHUT_WR);
    ExpectNothingMore(options, fd, std::chrono::milliseconds(500));
    close(fd);
    const double mib = static_cast<double>(received) / (1024 * 1024);
    std::printf("stream rate=%.2f unit=MiB/s count=%.1f seconds=%.3f\n", mib / seconds, mib,
                seconds);
    return 0;
}

// N clients one after another: connect, echo one B-byte message, close.
int RunConnect(const Options& options, const Pattern& pattern, const Deadline& deadline) {
    if (options.size == 0 || options.size > kChunk) {
        Fail(options.mode, "--size must be 1 to 4095");
    }
    std::vector<char> reply(options.size);
    // The first client may find the server still starting; its time is not counted.
    {
        const int fd = ConnectTo(options, deadline, true);
        SendAll(options, fd, PatternAt(pattern, 0), options.size);
        ReceiveExactly(options, fd, reply.data(), options.size);
        close(fd);
    }
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < options.count; ++i) {
        const int fd = ConnectTo(options, deadline, false);
        const char* message = PatternAt(pattern, static_cast<std::uint64_t>(i + 1) * options.size);
        SendAll(options, fd, message, options.size);
        ReceiveExactly(options, fd, reply.data(), options.size);
        if (std::memcmp(reply.data(), message, options.size) != 0) {
            Fail(options.mode, "client " + std::to_string(i) + " got its message back changed");
        }
        close(fd);
        if (deadline.Passed()) {
            Fail(options.mode, "deadline passed after " + std::to_string(i + 1) + " clients");
        }
    }
    const double seconds = SecondsSince(start);
    std::printf("connect rate=%.1f unit=connections/s count=%ld seconds=%.3f\n",
                static_cast<double>(options.count) / seconds, options.count, seconds);
    return 0;
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: load_client pingpong|stream|connect PORT [--count N] [--size B] "
                 "[--mib M] [--max-seconds T] [--window-kib W] [--deadline S] [--watch-pid PID]\n");
    std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    if (argc < 3) {
        Usage();
    }
    options.mode = argv[1];
    options.port = std::atoi(argv[2]);
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--count") {
            options.count = std::atol(value);
        } else if (name == "--size") {
            options.size = static_cast<std::size_t>(std::atol(value));
        } else if (name == "--mib") {
            options.mib = std::atol(value);
        } else if (name == "--max-seconds") {
            options.max_seconds = std::atof(value);
        } else if (name == "--window-kib") {
            options.window_kib = std::atol(value);
        } else if (name == "--deadline") {
            options.deadline_seconds = std::atof(value);
        } else if (name == "--watch-pid") {
            options.watch_pid = std::atol(value);
        } else {
            Usage();
        }
    }
    if ((argc - 3) % 2 != 0 || options.port <= 0 || options.port > 65535 || options.count < 1 ||
        options.mib < 1 || options.window_kib < 4) {
        Usage();
    }
    return options;
}

}  // namespace

// Every byte that comes back is compared with what was sent; any loss, change, extra byte, stall
// of more than 10 s or the global deadline (120 s by default) ends the run with status 1. On
// success one line goes to standard output:
//   MODE rate=R unit=U count=N seconds=S [hwm_start_kib=A hwm_end_kib=B rss_end_kib=C]
int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    const Pattern pattern = MakePattern();
    const Deadline deadline{Clock::now() + std::chrono::milliseconds(
                                               static_cast<long>(options.deadline_seconds * 1000))};
    if (options.mode == "pingpong") {
        return RunPingpong(options, pattern, deadline);
    }
    if (options.mode == "stream") {
        return RunStream(options, pattern, deadline);
    }
    if (options.mode == "connect") {
        return RunConnect(options, pattern, deadline);
    }
    Usage();
}
