#include "tcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxLoopSteps = 1'000'000;

milliseconds Remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(left, milliseconds(0));
}

int PollTimeout(milliseconds wait) {
    return static_cast<int>(std::min<long long>(wait.count(), 60'000));
}

bool MakeAddress(const std::string& ip, int port, sockaddr_in* address) {
    *address = {};
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ip.c_str(), &address->sin_addr) == 1;
}

enum class Attempt { kConnected, kRefused, kFailed };

// One non-blocking connect attempt; on success *fd_out holds the connected socket.
Attempt TryConnect(const sockaddr_in& server, const std::string& local_address,
                   Clock::time_point deadline, int* fd_out) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Attempt::kFailed;
    if (!local_address.empty()) {
        sockaddr_in local;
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

int FreeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    sockaddr_in address;
    MakeAddress("127.0.0.1", 0, &address);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int error = errno;
        close(fd);
        throw std::runtime_error(std::string("cannot find a free port: ") + strerror(error));
    }
    close(fd);
    return ntohs(address.sin_port);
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
                break;
        }
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::min(Remaining(deadline), milliseconds(20)));
    }
    return std::nullopt;
}

TcpClient::TcpClient(TcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ended_(other.ended_),
      reset_(other.reset_),
      pending_(std::move(other.pending_)) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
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
        ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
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
        poll(&pfd, 1, PollTimeout(std::min(Remaining(deadline), milliseconds(100))));
    }
    return bytes.empty();
}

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
    ended_ = true;
    reset_ = got < 0 && errno == ECONNRESET;
    return false;
}

std::optional<std::string> TcpClient::ReceiveExactly(size_t n, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (int i = 0; i < kMaxLoopSteps && pending_.size() < n; ++i) {
        if (!ReceiveSome(Remaining(deadline)))
            break;
        if (Clock::now() >= deadline)
            break;
    }
    if (pending_.size() < n)
        return std::nullopt;
    std::string result = pending_.substr(0, n);
    pending_.erase(0, n);
    return result;
}

std::string TcpClient::ReceiveAvailable(milliseconds wait) {
    auto deadline = Clock::now() + wait;
    for (int i = 0; i < kMaxLoopSteps; ++i) {
        if (!ReceiveSome(Remaining(deadline)))
            break;
        if (Clock::now() >= deadline)
            break;
    }
    return std::exchange(pending_, std::string());
}

bool TcpClient::WaitForClose(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (int i = 0; i < kMaxLoopSteps; ++i) {
        if (!ReceiveSome(Remaining(deadline)))
            break;
        if (Clock::now() >= deadline)
            break;
    }
    return ended_ && fd_ >= 0;
}

void TcpClient::ShutdownWrite() {
    if (fd_ >= 0)
        shutdown(fd_, SHUT_WR);
}

void TcpClient::Reset() {
    if (fd_ < 0)
        return;
    linger option{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
}

void TcpClient::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

int TcpClient::fd() const {
    return fd_;
}

}  // namespace testing_support
