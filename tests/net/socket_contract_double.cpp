// The socket contract's world on the double: handles it hands out from its script, a number it
// never handed out, and accept failures scripted as the system's errno would come.
#include "doubles/fake_sockets.h"
#include "socket_contract.h"

namespace socket_contract {
namespace {

class DoubleWorld : public World {
  public:
    SOCKET OpenSocket() override {
        fake_sockets::TheScript().next_socket = next_handle_++;
        return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    }

    SOCKET ListeningWithAClient() override {
        const SOCKET listening = OpenSocket();
        fake_sockets::TheScript().accepts.push_back(
            fake_sockets::Client(next_handle_++, fake_sockets::kLoopback));
        return listening;
    }

    SOCKET NoSocket() override {
        return 999;  // never handed out
    }

    bool StillOpen(SOCKET no_socket) override {
        const std::vector<SOCKET>& closed = fake_sockets::TheRecord().closed;
        return closed.size() == 1 && closed[0] == no_socket;  // asked to close it, nothing more
    }

    void FailNextAcceptWith(int system_error) override {
        fake_sockets::TheScript().accepts.push_front(fake_sockets::AcceptError(system_error));
    }

    void Clear() override {
        fake_sockets::Reset();
        next_handle_ = 20;
    }

  private:
    SOCKET next_handle_ = 20;
};

}  // namespace

World& TheWorld() {
    static DoubleWorld world;
    return world;
}

}  // namespace socket_contract
