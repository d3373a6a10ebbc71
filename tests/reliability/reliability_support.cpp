// The reliability tests' raw client and their shared helpers.
#include "reliability_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>

#include "job_host.h"

namespace reliability {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Ends the send and receive loops by count as well: each byte of progress restarts their stall
// clock, so a peer that trickles data could otherwise keep them going.
constexpr int kMaxSteps = 10'000'000;

// Gives 0 for a timeout and for a failed or interrupted poll alike, so callers ask again under
// their own time limit. POLLERR and POLLHUP can come back without being asked for.
int PollFor(int fd, short events, milliseconds wait) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(wait.count(), 60'000)));
    return ready > 0 ? entry.revents : 0;
}

}  // namespace

std::optional<RawClient> RawClient::StartConnect(int port, const std::string& local_address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    // Owns the descriptor from here on, so the early returns below close it through the
    // destructor.
    RawClient client(fd);
    // The port stays 0, so the system picks a free one; only the source address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, local_address.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return std::nullopt;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal answer of a non-blocking connect; WaitConnected learns the outcome
    // later.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
        errno != EINPROGRESS) {
        return std::nullopt;
    }
    return client;
}

RawClient::RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
    // Without this check a self-move would close the descriptor and keep nothing.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RawClient::~RawClient() {
    Close();
}

bool RawClient::WaitConnected(milliseconds timeout) {
    // A refused connect wakes the poll too, so an event only says the attempt is over; SO_ERROR
    // then tells success (0) from failure.
    if (fd_ < 0 || (PollFor(fd_, POLLOUT, timeout) & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool RawClient::Exchange(std::string_view out, std::size_t expected_back, std::string& back,
                         milliseconds stall) {
    // Counts from what `back` already holds: with 3 bytes there and 5 expected, the goal is 8.
    const std::size_t goal = back.size() + expected_back;
    auto last_progress = Clock::now();
    char buffer[65536];
    for (int step = 0; step < kMaxSteps && (!out.empty() || back.size() < goal); ++step) {
        if (Clock::now() - last_progress > stall) {
            return false;
        }
        // POLLOUT is asked for only while bytes remain to be sent; an idle socket is nearly always
        // writable, and the loop would spin instead of waiting for the echo.
        const short want = static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT));
        const int ready = PollFor(fd_, want, milliseconds(50));
        if (ready & POLLOUT) {
            const ssize_t sent = send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            if (sent > 0) {
                out.remove_prefix(static_cast<std::size_t>(sent));
                last_progress = Clock::now();
            }
        }
        if (ready & (POLLIN | POLLERR | POLLHUP)) {
            // Never reads past the goal. Room 0 means bytes are still being sent though all those
            // expected are in, so readable data is surplus or the peer's end.
            const std::size_t room = std::min(sizeof buffer, goal - back.size());
            const ssize_t got = room == 0 ? 0 : recv(fd_, buffer, room, MSG_DONTWAIT);
            if (room == 0 || got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                return false;  // more than expected, an early end, or an error
            }
            if (got > 0) {
                back.append(buffer, static_cast<std::size_t>(got));
                last_progress = Clock::now();
            }
        }
    }
    // Checked again because the loop can also end by running out of steps.
    return out.empty() && back.size() == goal;
}

std::size_t RawClient::FillUntilStuck(std::size_t limit, unsigned seed, pid_t server,
                                      std::string_view held_on) {
    std::mt19937 random(seed);
    std::string block(65536, '\0');
    // The same seed gives the same block, so a run can be repeated.
    for (char& c : block) {
        c = static_cast<char>(random());
    }
    return SendUntilStuck(fd_, block, limit, server, held_on);
}

std::size_t SendUntilStuck(int fd, std::string_view block, std::size_t limit, pid_t server,
                           std::string_view held_on) {
    std::size_t total = 0;
    auto last_progress = Clock::now();
    for (int step = 0; step < kMaxSteps && total < limit; ++step) {
        // An empty `held_on` is a prefix of any string, so the first 50 ms without room would then
        // end the loop.
        if ((PollFor(fd, POLLOUT, milliseconds(50)) & POLLOUT) == 0) {
            // Nothing taken: stuck once the server waits for room where it is to be held up. Until
            // then it is only slow, however long a loaded machine keeps it so, within the bound.
            if (WaitsForRoomOn(server).starts_with(held_on) ||
                Clock::now() - last_progress > seconds(30)) {
                break;
            }
            continue;
        }
        // Each send starts at the block's beginning, even after a partial one, so the stream need
        // not be whole copies of the block. With a limit of 100000 and full sends of a 65536-byte
        // block, the second is cut to 34464.
        const std::size_t n = std::min(block.size(), limit - total);
        const ssize_t sent = send(fd, block.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A broken connection ends the loop like a stuck one; the caller gets only the count so
        // far.
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        if (sent > 0) {
            total += static_cast<std::size_t>(sent);
            last_progress = Clock::now();
        }
    }
    return total;
}

bool RawClient::ReadToEnd(std::string& back, milliseconds stall) {
    auto last_progress = Clock::now();
    char buffer[65536];
    for (int step = 0; step < kMaxSteps; ++step) {
        if (Clock::now() - last_progress > stall) {
            return false;
        }
        // Any event goes on to recv, which tells data, the peer's orderly end (0) and an error
        // apart.
        if (PollFor(fd_, POLLIN, milliseconds(50)) == 0) {
            continue;
        }
        const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) {
            return true;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (got > 0) {
            back.append(buffer, static_cast<std::size_t>(got));
            last_progress = Clock::now();
        }
    }
    return false;
}

bool RawClient::HasDataNow() {
    char byte;
    // MSG_PEEK leaves the byte for a later read. The peer's end and an error both give false.
    return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void RawClient::ShutdownWrite() {
    // Ends only the sending side; the echo can still be received.
    shutdown(fd_, SHUT_WR);
}

void RawClient::Reset() {
    if (fd_ >= 0) {
        // Must be set before the close: lingering for zero seconds makes close drop unsent data
        // and send a reset instead of the usual end.
        linger abortive{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        Close();
    }
}

void RawClient::Close() {
    if (fd_ >= 0) {
        close(fd_);
        // Makes a second Close, such as the destructor's, do nothing; otherwise it could close an
        // unrelated descriptor that has since been given the same number.
        fd_ = -1;
    }
}

pid_t JobPid(const TerminalSession& session) {
    const std::string& raw = session.RawOutput();
    const std::size_t at = raw.find(job_host::kPidLine);
    // Waits for the line's end, since a pid cut short, 12 of 1234, would parse as a valid number.
    if (at == std::string::npos || raw.find('\n', at) == std::string::npos) {
        return -1;
    }
    // sizeof counts the terminating NUL, hence the 1 taken off: 9 - 1 skips the 8 characters of
    // the prefix. atol stops at the CR.
    return static_cast<pid_t>(std::atol(raw.c_str() + at + sizeof job_host::kPidLine - 1));
}

}  // namespace reliability
