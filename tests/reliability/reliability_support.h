// What the reliability tests need besides the server session (support/server_session.h) and the
// view of its process (support/process_view.h): a raw client of their own.
#ifndef SERWER_ECHO_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_
#define SERWER_ECHO_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unix/terminal.h"
#include "support/files.h"
#include "support/process_view.h"
#include "support/server_session.h"

namespace reliability {

// The server session, the texts the screen shows and the view of the process.
using namespace testing_support;

// How soon a signal that ends or stops the program must have acted, however long its output
// would make it wait. The program's own bound is kWriteBoundMs for what the screen still takes
// and as much again for the log, 800 ms at an end; the rest is margin for the signal's delivery
// and the process's end on a loaded machine or under a sanitizer, and it stays above a second.
inline constexpr std::chrono::milliseconds kSignalActsWithin = std::chrono::seconds(2);
static_assert(kSignalActsWithin - 2 * std::chrono::milliseconds(terminal::kWriteBoundMs) >=
              std::chrono::seconds(1));

// What SendUntilStuck waits for the server to be held up on: its send to the client.
inline constexpr std::string_view kHeldOnTheClient = "socket:";

// Sends `block` over and over on the connected socket without reading, until the connection takes
// no more while the server waits for room to write on a descriptor that leads to `held_on` (the
// client's socket: both ways full, the server stuck sending the echo), or `limit` bytes; returns
// the bytes sent. A server that a loaded machine or a sanitizer slows down is waited for, up to
// half a minute without progress.
std::size_t SendUntilStuck(int fd, std::string_view block, std::size_t limit, pid_t server,
                           std::string_view held_on = kHeldOnTheClient);

// The pid job_host reports for its job, once its whole line has come; -1 until then.
pid_t JobPid(const TerminalSession& session);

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
    // SendUntilStuck with random bytes from the seed.
    std::size_t FillUntilStuck(std::size_t limit, unsigned seed, pid_t server,
                               std::string_view held_on = kHeldOnTheClient);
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

}  // namespace reliability

#endif  // SERWER_ECHO_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_
