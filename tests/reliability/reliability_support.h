// The real serwer-echo under a pseudo-terminal, listening on a free loopback port, and what the
// reliability tests need to look at it from outside: its descriptors, its memory, raw clients.
#ifndef SERWER_ECHO_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_
#define SERWER_ECHO_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "support/screen_texts.h"
#include "support/terminal.h"

namespace reliability {

// The texts the screen shows.
using namespace testing_support;

// Occurrences of text in haystack, not overlapping.
int CountIn(std::string_view haystack, std::string_view text);

// What /proc shows of a running process: where each open descriptor leads ("socket:[...]",
// "/dev/pts/3", ...), in descriptor order, and its resident memory in KiB (-1 if unreadable).
std::vector<std::string> OpenDescriptorTargets(pid_t pid);
long ResidentKiB(pid_t pid);

// A loopback TCP client of our own, for what TcpClient does not do: connecting without waiting
// for the handshake, and sending while the echo comes back.
class RawClient {
  public:
    // Starts a non-blocking connect from local_address to 127.0.0.1:port; nullopt when the
    // socket cannot even be made.
    static std::optional<RawClient> StartConnect(int port, const std::string& local_address);
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient();

    // Waits for the handshake to finish; false on failure or timeout.
    bool WaitConnected(std::chrono::milliseconds timeout);
    // Sends `out` whole while receiving, until expected_back bytes have arrived into `back`.
    // False on error, early end, or `stall` without progress either way.
    bool Exchange(std::string_view out, std::size_t expected_back, std::string& back,
                  std::chrono::milliseconds stall = std::chrono::seconds(10));
    // Sends without reading until the connection can take no more (both ways full: the server
    // is stuck sending the echo) or `limit` bytes; returns the bytes sent.
    std::size_t FillUntilStuck(std::size_t limit, unsigned seed);
    // Reads until the peer closes; false on error or `stall` without progress.
    bool ReadToEnd(std::string& back, std::chrono::milliseconds stall = std::chrono::seconds(10));
    // Whether anything is waiting to be read right now.
    bool HasDataNow();
    void ShutdownWrite();
    // SO_LINGER {1, 0} and close: the server sees a reset.
    void Reset();
    void Close();

  private:
    explicit RawClient(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// serwer-echo started under a pty of `rows` x 80, given a free port, waiting for clients.
class ServerFixture : public ::testing::Test {
  protected:
    void StartServer(int rows = 25, std::vector<std::string> env = {});
    testing_support::TerminalSession& screen() {
        return *session_;
    }
    std::unique_ptr<testing_support::TerminalSession> session_;
    int port_ = 0;
};

}  // namespace reliability

#endif  // SERWER_ECHO_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_
