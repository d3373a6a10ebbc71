// The socket contract's world on the Linux layer: real sockets on loopback, a file that is no
// socket, and the system's accept4 wrapped at link time (-Wl,--wrap=accept4) so that it can fail
// with a given errno.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "socket_contract.h"

namespace {

std::deque<int>& AcceptFailures() {
    static std::deque<int> failures;
    return failures;
}

}  // namespace

extern "C" int __real_accept4(int fd, ::sockaddr* address, socklen_t* length, int flags);

extern "C" int __wrap_accept4(int fd, ::sockaddr* address, socklen_t* length, int flags) {
    if (!AcceptFailures().empty()) {
        errno = AcceptFailures().front();
        AcceptFailures().pop_front();
        return -1;
    }
    return __real_accept4(fd, address, length, flags);
}

namespace socket_contract {
namespace {

class LayerWorld : public World {
  public:
    ~LayerWorld() override {
        Clear();
    }

    // Closes what the last case left open and unloads whatever it left loaded. The layer's
    // sockets go through the layer, which passes over those the case closed itself.
    void Clear() override {
        for (const int fd : descriptors_) {
            ::close(fd);
        }
        descriptors_.clear();
        win::WSADATA data{};
        win::WSAStartup(win::MAKEWORD(2, 2), &data);
        for (const win::SOCKET s : sockets_) {
            win::closesocket(s);
        }
        sockets_.clear();
        for (int i = 0; i < 100 && win::WSACleanup() == 0; ++i) {
        }
        AcceptFailures().clear();
    }

    SOCKET OpenSocket() override {
        const win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, win::IPPROTO_TCP);
        if (s != win::INVALID_SOCKET) {
            sockets_.push_back(s);
        }
        return s;
    }

    SOCKET ListeningWithAClient() override {
        const win::SOCKET listening = OpenSocket();
        win::sockaddr_in address{};
        address.sin_family = win::AF_INET;
        address.sin_addr.s_addr = win::htonl(INADDR_LOOPBACK);
        ::sockaddr_in bound{};
        socklen_t bound_length = sizeof bound;
        if (win::bind(listening, reinterpret_cast<const win::sockaddr*>(&address),
                      sizeof address) != 0 ||
            win::listen(listening, 5) != 0 ||
            ::getsockname(listening, reinterpret_cast<::sockaddr*>(&bound), &bound_length) != 0) {
            return listening;
        }
        const int client = Keep(::socket(PF_INET, ::SOCK_STREAM | SOCK_CLOEXEC, 0));
        bound.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        ::connect(client, reinterpret_cast<const ::sockaddr*>(&bound), sizeof bound);
        return listening;
    }

    SOCKET NoSocket() override {
        return Keep(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }

    bool StillOpen(SOCKET no_socket) override {
        return ::fcntl(no_socket, F_GETFD) != -1;
    }

    void FailNextAcceptWith(int system_error) override {
        AcceptFailures().push_back(system_error);
    }

  private:
    int Keep(int fd) {
        if (fd >= 0) {
            descriptors_.push_back(fd);
        }
        return fd;
    }

    std::vector<int> descriptors_;      // of the system's own calls, never closed by a case
    std::vector<win::SOCKET> sockets_;  // of the layer
};

}  // namespace

World& TheWorld() {
    static LayerWorld world;
    return world;
}

}  // namespace socket_contract
