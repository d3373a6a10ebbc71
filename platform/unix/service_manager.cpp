// The notify socket's protocol as sd_notify(3) documents it stable: a datagram socket, one sendto
// of the state's text with MSG_DONTWAIT and MSG_NOSIGNAL (a manager that does not read never holds
// the program, and one that has gone never ends it), on one socket kept for the run (the statuses
// come two a client). An address that begins with '@' is an abstract name: the '@' stands for a
// zero byte, and the address's length ends at the name's last character. libsystemd is not used:
// the program loads libc alone, and its sd_notify is not documented as safe in a signal handler,
// where STOPPING=1 goes out.
#include "platform/unix/service_manager.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace service_manager {
namespace {

struct Channel {
    sockaddr_un address{};
    socklen_t length = 0;  // 0: no service manager to tell
    // Set once READY=1 has gone out; a signal handler reads the address only after that.
    volatile sig_atomic_t ready_told = 0;
    volatile sig_atomic_t stopping_told = 0;
    // The flow's alone, never a signal handler's: what STATUS= says, and the sockets it is about.
    ServiceStatus status;
    int listening_socket = -1;  // the one told, -1 before any or once it is closed
    int client_socket = -1;     // the client served now, -1 while none is
    // The datagram socket every state goes out on, made by the flow at READY=1 and kept: two
    // statuses a client cost a send each, not a socket, a send and a close. STOPPING=1, in a
    // handler, comes only after READY=1 and sends on it (a wait lies between).
    int status_socket = -1;
};

// Constant-initialised: a signal handler may read it at any moment, and no guard is taken.
Channel& TheChannel() {
    static constinit Channel channel;
    return channel;
}

// The address NOTIFY_SOCKET names: an absolute path or an abstract name; nothing else (no
// variable, an empty one, a relative path, a name too long) names a socket to tell.
void ReadAddress(Channel& c) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
        return;
    }
    const std::size_t n = std::strlen(name);
    if (n < 2 || n > sizeof c.address.sun_path) {
        return;
    }
    c.address.sun_family = AF_UNIX;
    std::memcpy(c.address.sun_path, name, n);
    if (name[0] == '@') {
        c.address.sun_path[0] = '\0';
    }
    c.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
}

// Sends the state on the socket kept for the run, made at the first state; whatever fails is
// passed over, as the protocol allows. errno is left as found.
void Send(Channel& c, const char* state) {
    const int saved_errno = errno;
    if (c.status_socket < 0) {
        c.status_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (c.status_socket >= 0) {
        sendto(c.status_socket, state, std::strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&c.address), c.length);
    }
    errno = saved_errno;
}

// Room for the longest state: READY=1, a line end and the longest status.
constexpr std::size_t kLongestDatagram = 128;

// The status, after READY=1 when `ready`.
void SendStatus(Channel& c, bool ready) {
    char datagram[kLongestDatagram];
    std::size_t length = 0;
    if (ready) {
        std::memcpy(datagram, "READY=1\n", 8);
        length = 8;
    }
    FormatStatus(datagram + length, sizeof datagram - length, c.status);
    Send(c, datagram);
}

// Dotted decimal, from an address in network byte order.
int FormatAddress(char* out, std::size_t size, std::uint32_t address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    return std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace

int FormatStatus(char* out, std::size_t size, const ServiceStatus& status) {
    char address[16];
    FormatAddress(address, sizeof address, status.address);
    const unsigned port = ntohs(status.port);
    if (!status.serving && status.served == 0) {
        return std::snprintf(out, size, "STATUS=listening on %s:%u", address, port);
    }
    if (!status.serving) {
        return std::snprintf(out, size, "STATUS=listening on %s:%u; waiting; clients served: %llu",
                             address, port, status.served);
    }
    char client[16];
    FormatAddress(client, sizeof client, status.client);
    return std::snprintf(out, size, "STATUS=listening on %s:%u; serving %s; clients served: %llu",
                         address, port, client, status.served);
}

void NotifyListening(int listening_socket) {
    Channel& c = TheChannel();
    if (c.ready_told == 0) {
        ReadAddress(c);
    }
    if (c.length == 0 || listening_socket == c.listening_socket) {
        c.ready_told = 1;
        return;
    }
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (getsockname(listening_socket, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
        c.status.address = bound.sin_addr.s_addr;
        c.status.port = bound.sin_port;
    }
    c.listening_socket = listening_socket;
    SendStatus(c, c.ready_told == 0);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    c.ready_told = 1;
}

void NotifyClientAccepted(int client_socket, std::uint32_t address) {
    Channel& c = TheChannel();
    if (c.length == 0) {
        return;
    }
    c.client_socket = client_socket;
    c.status.serving = true;
    c.status.client = address;
    ++c.status.served;
    SendStatus(c, false);
}

void NotifySocketClosing(int socket) {
    Channel& c = TheChannel();
    if (c.length == 0 || socket < 0) {
        return;
    }
    if (socket == c.listening_socket) {
        c.listening_socket = -1;
    } else if (socket == c.client_socket) {
        c.client_socket = -1;
        c.status.serving = false;
        SendStatus(c, false);
    }
}

void NotifyStopping() {
    Channel& c = TheChannel();
    if (c.ready_told == 0 || c.length == 0 || c.stopping_told != 0) {
        return;
    }
    c.stopping_told = 1;
    Send(c, "STOPPING=1");
}

}  // namespace service_manager
