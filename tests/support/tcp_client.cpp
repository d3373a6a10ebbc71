// The loopback TCP client of the end-to-end tests.
#include "tcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/waiting.h"

namespace testing_support {
namespace {

using namespace waiting;

// Supplies loopback connections for tests and the port numbers they run on. A port is reserved by
// a locked file whose descriptor stays open, then probed with a bind. TryConnect makes one bounded
// attempt with three outcomes, which TcpClient::Connect repeats until it succeeds and
// WaitUntilRefused until it is refused. A TcpClient owns one non-blocking socket; its receive
// calls go through ReceiveSome into pending_, so bytes read early wait there for a later call.
bool MakeAddress(const std::string& ip, int port, sockaddr_in* address) {
    *address = {};
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ip.c_str(), &address->sin_addr) == 1;
}

// Refused means that trying again soon may help. Failed covers the rest, time-outs included:
// TcpClient::Connect gives up on it, while WaitUntilRefused tries again.
enum class Attempt { kConnected, kRefused, kFailed };

// One non-blocking connect attempt; on success *fd_out holds the connected socket.
Attempt TryConnect(const sockaddr_in& server, const std::string& local_address,
                   Clock::time_point deadline, int* fd_out) {
    // Non-blocking mode lets the deadline bound the connect through poll. The socket stays in this
    // mode, so later sends report EAGAIN instead of blocking.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Attempt::kFailed;
    if (!local_address.empty()) {
        sockaddr_in local;
        // Port 0 leaves the choice of the local port to the kernel; only the source address is
        // fixed.
        if (!MakeAddress(local_address, 0, &local) ||
            bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return Attempt::kFailed;
        }
    }
    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            int ready = poll(&pfd, 1, PollTimeout(Remaining(deadline)));
            if (ready <= 0) {
                error = ETIMEDOUT;
            } else {
                socklen_t length = sizeof error;
                // A writable socket only tells that the attempt is over. SO_ERROR tells how: 0 for
                // connected, or an error such as ECONNREFUSED.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
    }
    if (error == 0) {
        *fd_out = fd;
        return Attempt::kConnected;
    }
    close(fd);
    return (error == ECONNREFUSED || error == ECONNRESET || error == ECONNABORTED)
               ? Attempt::kRefused
               : Attempt::kFailed;
}

}  // namespace

std::pair<int, int> TestPortRange() {
    int ephemeral_first = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int first = 0;
        int last = 0;
        // A start of 1024 or lower is ignored and the default of 32768 kept, since no unprivileged
        // ports would be left below it.
        if (std::fscanf(range, "%d %d", &first, &last) == 2 && first > 1024) {
            ephemeral_first = first;
        }
        std::fclose(range);
    }
    // With the ephemeral range starting at 32768 this gives 20000-29999. If it starts at 16384,
    // last is 16383 and first is 16383 - 9999 = 6384, still 10000 ports; lower starts shrink the
    // range, as first does not go below 1024.
    const int last = std::min(29999, ephemeral_first - 1);
    const int first = std::max(1024, std::min(20000, last - 9999));
    return {first, last};
}

int FreeTcpPortIn(int first, int last) {
    // The lock files this process holds: each keeps its port reserved until the process ends.
    static std::mutex mutex;
    static std::vector<int> reservations;
    const std::lock_guard<std::mutex> guard(mutex);
    const std::string directory = "/tmp/serwer-echo-ports-" + std::to_string(getuid());
    // The directory normally remains from an earlier run, so EEXIST is no error.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + directory + ": " + strerror(errno));
    }
    for (int port = std::max(first, 1); port <= std::min(last, 65535); ++port) {
        const std::string path = directory + "/" + std::to_string(port);
        // Close-on-exec matters here: a program started by a test would otherwise inherit the
        // descriptor and keep the lock alive after this process has ended.
        const int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0) {
            continue;
        }
        // Another open of the file, in this process or another, holds the lock while it lives.
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            continue;
        }
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address;
        MakeAddress("0.0.0.0", port, &address);
        // Binding the wildcard address fails if the port is in use on any local address. The probe
        // never listens or connects, so closing it leaves nothing lingering on the port.
        const bool free = probe >= 0 && bind(probe, reinterpret_cast<const sockaddr*>(&address),
                                             sizeof address) == 0;
        if (probe >= 0) {
            close(probe);
        }
        if (!free) {
            // Closing the file drops its lock, leaving the port for a later caller to try.
            close(lock);
            continue;
        }
        // The open descriptor is the reservation: closing it would release the lock. The file
        // itself may stay on disk, since its mere existence reserves nothing.
        reservations.push_back(lock);
        return port;
    }
    throw std::runtime_error("no free port left in " + std::to_string(first) + "-" +
                             std::to_string(last));
}

int FreeTcpPort() {
    const auto [first, last] = TestPortRange();
    return FreeTcpPortIn(first, last);
}

HeldPort::HeldPort(int port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The chain stops at the first step that fails. Nothing is thrown, so a caller has to ask
    // listening() whether the port is really held.
    listening_ = fd_ >= 0 && MakeAddress("127.0.0.1", port, &address) &&
                 bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd_, 1) == 0;
}

HeldPort::~HeldPort() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<TcpClient> TcpClient::Connect(int port, std::string local_address,
                                            milliseconds timeout) {
    sockaddr_in server;
    if (!MakeAddress("127.0.0.1", port, &server))
        return std::nullopt;
    auto deadline = Clock::now() + timeout;
    for (int i = 0; i < kMaxLoopSteps; ++i) {
        int fd = -1;
        switch (TryConnect(server, local_address, deadline, &fd)) {
            case Attempt::kConnected:
                return TcpClient(fd);
            case Attempt::kFailed:
                return std::nullopt;
            case Attempt::kRefused:
                // This leaves only the switch; the loop goes on to the deadline check and the
                // pause.
                break;
        }
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::min(Remaining(deadline), milliseconds(20)));
    }
    return std::nullopt;
}

// The source is left with descriptor -1, so its destructor does not close the socket that has
// moved here.
TcpClient::TcpClient(TcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ended_(other.ended_),
      reset_(other.reset_),
      pending_(std::move(other.pending_)) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
    // Without this check a self-move would close the socket and lose it.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        ended_ = other.ended_;
        reset_ = other.reset_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

TcpClient::~TcpClient() {
    Close();
}

bool TcpClient::SendAll(std::string_view bytes) {
    if (fd_ < 0)
        return false;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < kMaxLoopSteps && !bytes.empty(); ++i) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would by default kill the test process.
        ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            // Progress renews the deadline, so a large transfer may take longer than 10 seconds as
            // long as bytes keep moving.
            deadline = Clock::now() + std::chrono::seconds(10);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN)
            return false;
        if (Clock::now() >= deadline)
            return false;
        pollfd pfd{fd_, POLLOUT, 0};
        // The result of poll is not needed, because the next send finds out whether there is room
        // or an error.
        poll(&pfd, 1, PollTimeout(std::min(Remaining(deadline), milliseconds(100))));
    }
    return bytes.empty();
}

bool TcpClient::SendWithoutReading(milliseconds limit) {
    const std::string chunk(64 * 1024, 'x');
    const auto deadline = Clock::now() + limit;
    for (int i = 0; i < kMaxLoopSteps && fd_ >= 0; ++i) {
        if (send(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            // Full buffers give EAGAIN and mean waiting on; any other error, such as EPIPE or
            // ECONNRESET, shows that the connection has gone.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(milliseconds(20));
        }
    }
    return false;
}

// True means the connection has not ended, not that data came: a time-out also returns true.
// Callers look at the size of pending_.
bool TcpClient::ReceiveSome(milliseconds wait) {
    if (fd_ < 0 || ended_)
        return false;
    pollfd pfd{fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, PollTimeout(wait));
    if (ready <= 0)
        return true;
    char buffer[65536];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) {
        pending_.append(buffer, static_cast<size_t>(got));
        return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    // Reached on end of stream (0) and on errors that are not transient. The flag is sticky, so
    // later calls return at once without touching the socket.
    ended_ = true;
    reset_ = got < 0 && errno == ECONNRESET;
    return false;
}

void TcpClient::ReceiveFor(milliseconds wait, size_t enough) {
    auto deadline = Clock::now() + wait;
    // Pending bytes are counted before the first read, so a request they already cover does not
    // touch the socket. An `enough` of npos is not reached in practice, which leaves the time
    // limit or the end of the connection to stop the loop.
    for (int i = 0; i < kMaxLoopSteps && pending_.size() < enough; ++i) {
        if (!ReceiveSome(Remaining(deadline)))
            break;
        if (Clock::now() >= deadline)
            break;
    }
}

std::optional<std::string> TcpClient::ReceiveExactly(size_t n, milliseconds timeout) {
    ReceiveFor(timeout, n);
    if (pending_.size() < n)
        return std::nullopt;
    std::string result = pending_.substr(0, n);
    // Only the requested bytes are taken: with 10 pending and n = 4, the other 6 stay. On failure,
    // above, none are removed, so a caller can ask again.
    pending_.erase(0, n);
    return result;
}

std::string TcpClient::ReceiveAvailable(milliseconds wait) {
    ReceiveFor(wait, std::string::npos);
    return std::exchange(pending_, std::string());
}

bool TcpClient::WaitForClose(milliseconds timeout) {
    ReceiveFor(timeout, std::string::npos);
    // A client that was closed on this side reports false, even if the peer's end had been seen
    // before.
    return ended_ && fd_ >= 0;
}

void TcpClient::ShutdownWrite() {
    if (fd_ >= 0)
        shutdown(fd_, SHUT_WR);
}

void TcpClient::Reset() {
    if (fd_ < 0)
        return;
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
    // of an orderly end.
    linger option{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
}

void TcpClient::Close() {
    if (fd_ >= 0)
        close(fd_);
    // With -1 stored, closing twice does no harm, which the destructor relies on after Reset or an
    // explicit Close.
    fd_ = -1;
}

int TcpClient::fd() const {
    return fd_;
}

bool WaitUntilRefused(int port, milliseconds timeout) {
    sockaddr_in server;
    if (!MakeAddress("127.0.0.1", port, &server))
        return false;
    const auto deadline = Clock::now() + timeout;
    for (int i = 0; i < kMaxLoopSteps && Clock::now() < deadline; ++i) {
        int fd = -1;
        // Each attempt gets at most a second, so one that receives no answer does not use up the
        // whole time-out.
        const auto attempt_end = std::min(deadline, Clock::now() + milliseconds(1000));
        switch (TryConnect(server, "", attempt_end, &fd)) {
            case Attempt::kRefused:
                return true;
            case Attempt::kConnected:
                close(fd);
                break;
            case Attempt::kFailed:
                break;
        }
        std::this_thread::sleep_for(std::min(Remaining(deadline), milliseconds(50)));
    }
    return false;
}

bool ConnectionRefusedAt(const char* loopback_address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, loopback_address, &address.sin_addr);
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The error is saved first because close may overwrite errno.
    const int error = errno;
    close(fd);
    return result != 0 && error == ECONNREFUSED;
}

}  // namespace testing_support
