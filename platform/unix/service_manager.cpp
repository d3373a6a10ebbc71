// The notify socket's protocol as sd_notify(3) documents it stable: a datagram socket, one sendto
// of the state's text with MSG_DONTWAIT and MSG_NOSIGNAL (a manager that does not read never holds
// the program, and one that has gone never ends it), the socket closed. An address that begins
// with '@' is an abstract name: the '@' stands for a zero byte, and the address's length ends at
// the name's last character. libsystemd is not used: the program loads libc alone, and its
// sd_notify is not documented as safe in a signal handler, where STOPPING=1 goes out.
#include "platform/unix/service_manager.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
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

// Sends the state; whatever fails is passed over, as the protocol allows. errno is left as found.
void Send(const Channel& c, const char* state) {
    const int saved_errno = errno;
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        sendto(s, state, std::strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&c.address), c.length);
        close(s);
    }
    errno = saved_errno;
}

}  // namespace

void NotifyReady() {
    Channel& c = TheChannel();
    if (c.ready_told != 0) {
        return;
    }
    ReadAddress(c);
    if (c.length == 0) {
        c.ready_told = 1;
        return;
    }
    Send(c, "READY=1");
    std::atomic_signal_fence(std::memory_order_seq_cst);
    c.ready_told = 1;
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
