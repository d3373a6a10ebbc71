// What the service manager is told (platform/unix/service_manager.h): the STATUS= text of each
// state, and the datagrams a listening socket, its clients and their ends bring, on a notify
// socket of the test's own.
#include "platform/unix/service_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace {

using service_manager::FormatStatus;
using service_manager::ServiceStatus;

std::uint32_t Address(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

std::string StatusOf(const ServiceStatus& status) {
    char text[128];
    const int length = FormatStatus(text, sizeof text, status);
    EXPECT_EQ(length, static_cast<int>(std::string(text).size()));
    return text;
}

TEST(FormatStatusTest, SaysWhereItListensWhomItServesAndHowManySoFar) {
    struct Case {
        const char* name;
        ServiceStatus status;
        const char* text;
    };
    const Case cases[] = {
        {"no client yet",
         {Address("127.0.0.1"), htons(7777), false, 0, 0},
         "STATUS=listening on 127.0.0.1:7777"},
        {"every local address",
         {Address("0.0.0.0"), htons(80), false, 0, 0},
         "STATUS=listening on 0.0.0.0:80"},
        {"serving the first client",
         {Address("127.0.0.1"), htons(7777), true, Address("127.0.0.2"), 1},
         "STATUS=listening on 127.0.0.1:7777; serving 127.0.0.2; clients served: 1"},
        {"waiting after it",
         {Address("127.0.0.1"), htons(7777), false, Address("127.0.0.2"), 1},
         "STATUS=listening on 127.0.0.1:7777; waiting; clients served: 1"},
        {"the widest addresses and port, a count past 32 bits",
         {Address("255.255.255.255"), htons(65535), true, Address("255.255.255.254"),
          12345678901ULL},
         "STATUS=listening on 255.255.255.255:65535; serving 255.255.255.254; clients served: "
         "12345678901"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusOf(c.status), c.text) << c.name;
    }
}

TEST(FormatStatusTest, CutsToTheRoomGivenAndSaysHowLongTheWholeIs) {
    char text[16];
    const ServiceStatus status{Address("127.0.0.1"), htons(7777), false, 0, 0};
    EXPECT_EQ(FormatStatus(text, sizeof text, status), 34);
    EXPECT_EQ(std::string(text), "STATUS=listenin");
}

// A notify socket of the test's own, under an abstract name, named by NOTIFY_SOCKET.
class NotifySocket {
  public:
    NotifySocket() {
        const std::string name = "@serwer-echo-status-" + std::to_string(getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path + 1, name.size() - 1, 1);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const {
        return bound_;
    }
    // The datagram waiting, if any: the calls send theirs before they return.
    std::optional<std::string> Take() {
        char datagram[256];
        const ssize_t got = recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT);
        return got < 0 ? std::nullopt : std::optional<std::string>(std::string(datagram, got));
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// A socket listening on 127.0.0.1 at a port the system picks; its port in `port`.
int ListeningSocket(int& port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(s);
        return -1;
    }
    port = ntohs(address.sin_port);
    return s;
}

// READY=1 with the first status; two datagrams a client, its start and its end; none for a socket
// already told, none for a socket that is no client; a new listening socket told anew.
TEST(NotifyTest, TellsTheListeningSocketOnceAndEachClientsStartAndEnd) {
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    int port = 0;
    const int listening = ListeningSocket(port);
    ASSERT_GE(listening, 0);
    const std::string where = "listening on 127.0.0.1:" + std::to_string(port);

    service_manager::NotifyListening(listening);
    EXPECT_EQ(manager.Take(), "READY=1\nSTATUS=" + where);
    service_manager::NotifyListening(listening);
    EXPECT_EQ(manager.Take(), std::nullopt) << "the same socket again";

    for (int client = 1; client <= 2; ++client) {
        const int socket = 100 + client;
        service_manager::NotifyClientAccepted(socket, Address("127.0.0.3"));
        EXPECT_EQ(manager.Take(), "STATUS=" + where + "; serving 127.0.0.3; clients served: " +
                                      std::to_string(client));
        service_manager::NotifyListening(listening);
        service_manager::NotifySocketClosing(socket + 10);
        EXPECT_EQ(manager.Take(), std::nullopt) << "no client's socket";
        service_manager::NotifySocketClosing(socket);
        EXPECT_EQ(manager.Take(),
                  "STATUS=" + where + "; waiting; clients served: " + std::to_string(client));
    }

    // The pass ends and the next one listens on another port, maybe under the same number.
    service_manager::NotifySocketClosing(listening);
    EXPECT_EQ(manager.Take(), std::nullopt);
    close(listening);
    int next_port = 0;
    const int next = ListeningSocket(next_port);
    ASSERT_GE(next, 0);
    service_manager::NotifyListening(next);
    EXPECT_EQ(manager.Take(), "STATUS=listening on 127.0.0.1:" + std::to_string(next_port) +
                                  "; waiting; clients served: 2");
    close(next);
}

}  // namespace
