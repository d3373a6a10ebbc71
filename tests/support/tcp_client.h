// A plain TCP client on the loopback interface for end-to-end tests of the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace testing_support {

// A port for one test's server that no other test, in this process or another, is handed while
// this process lives: FreeTcpPortIn over a fixed range below the kernel's ephemeral ports (so no
// client's own port ever lands on it). Throws std::runtime_error when the range is used up.
int FreeTcpPort();

// The first port in [first, last] that is not reserved and binds on every local address: each is
// reserved across processes by an flock'd file in /tmp/serwer-echo-ports-<uid>/, held until this
// process ends; it binds without SO_REUSEADDR, so a port whose old connections linger is passed
// over too. Throws std::runtime_error when none is left.
int FreeTcpPortIn(int first, int last);

// The range FreeTcpPort hands out from: 20000-29999, kept below the ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range).
std::pair<int, int> TestPortRange();

// Whether a connection to the loopback address given (say 127.0.0.2) at the port is refused: no
// socket listens there. A server bound to 127.0.0.1 alone refuses clients to 127.0.0.2.
bool ConnectionRefusedAt(const char* loopback_address, int port);

// Waits until a connection to 127.0.0.1 at the port is refused, a server's port having closed;
// false when something still listens there once the time-out has passed. A connection taken
// meanwhile is closed again at once; one that gets no answer (a full queue) is tried again.
bool WaitUntilRefused(int port, std::chrono::milliseconds timeout);

// A listening socket of ours on 127.0.0.1 that keeps a port busy, so that the server's bind there
// fails with address-in-use.
class HeldPort {
  public:
    // Holds the port given, or one from FreeTcpPort.
    explicit HeldPort(int port = FreeTcpPort());
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // Whether the socket listens on the port.
    bool listening() const {
        return listening_;
    }
    int port() const {
        return port_;
    }

  private:
    int fd_ = -1;
    int port_;
    bool listening_ = false;
};

class TcpClient {
  public:
    // Connects to 127.0.0.1:port, optionally from the given local loopback address (for example
    // "127.0.0.2"). Keeps retrying while the connection is refused, for up to `timeout`: by
    // default as long as any other reply may take, a port typed a moment ago opening too.
    static std::optional<TcpClient> Connect(
        int port, std::string local_address = "",
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    ~TcpClient();

    // Sends every byte (never raises SIGPIPE); false on error or after 10 s without progress.
    bool SendAll(std::string_view bytes);
    // Sends without reading what comes back, never waiting for room, until the peer has closed
    // the connection (a send fails: true) or `limit` has passed (false): a client that never
    // takes its echo.
    bool SendWithoutReading(std::chrono::milliseconds limit);
    // Exactly n bytes, or std::nullopt on timeout, EOF or error before n bytes arrived.
    std::optional<std::string> ReceiveExactly(
        size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whatever arrives within `wait` (returns early when the peer closes).
    std::string ReceiveAvailable(std::chrono::milliseconds wait);
    // True when the peer closes (recv gives 0) or resets the connection within the timeout.
    // Data arriving meanwhile is kept for the next Receive call.
    bool WaitForClose(std::chrono::milliseconds timeout);
    // Half-close: the peer sees EOF, we can still receive.
    void ShutdownWrite();
    // SO_LINGER {1, 0} and close: the peer sees a reset.
    void Reset();
    void Close();
    int fd() const;
    // Whether the connection ended with a reset (ECONNRESET) rather than an orderly close.
    bool PeerReset() const {
        return reset_;
    }

  private:
    explicit TcpClient(int fd) : fd_(fd) {}

    // One poll + recv step into pending_. Returns false once the connection has ended.
    bool ReceiveSome(std::chrono::milliseconds wait);
    // ReceiveSome until `wait` has passed, the connection has ended or `enough` bytes are pending.
    void ReceiveFor(std::chrono::milliseconds wait, size_t enough);

    int fd_ = -1;
    bool ended_ = false;  // EOF or error seen
    bool reset_ = false;  // the peer reset the connection
    std::string pending_;
};

}  // namespace testing_support
