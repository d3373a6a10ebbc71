// The network side: the socket library, the listening endpoint, one echo exchange.
#include "net/endpoint.h"

#include <cstdint>
#include <cstdio>

#include "console/presentation.h"

namespace {

constexpr int kBacklog = 5;
// The ports a socket can take; any other number is refused, never cut to fit.
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;
// One receive takes at most this much; a larger send from the client takes several exchanges.
constexpr int kChunkLimit = 4095;

SOCKET OpenServerSocket(int port, std::uint32_t address_to_bind, int& status) {
    const SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listening == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        std::printf("Funkcja socket() zako%cczona b%c%cdem nr [%d]\n", glyph::kSmallNAcute,
                    glyph::kSmallLStroke, glyph::kSmallEOgonek, error);
        status = kSocketFailed;
        return INVALID_SOCKET;
    }
    std::printf("Gniazdo utworzone [socket #%d]", static_cast<int>(listening));

    if (port < kLowestPort || port > kHighestPort) {
        std::printf("\n\t\tNumer portu %d jest poza zakresem %d-%d\n", port, kLowestPort,
                    kHighestPort);
        status = kBindFailed;
        return listening;  // still open: the caller's close releases it
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(address_to_bind);
    if (bind(listening, reinterpret_cast<const sockaddr*>(&address),
             static_cast<int>(sizeof address)) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        std::printf("\n\t\tFunkcja bind() zako%cczona b%c%cdem nr [%d]\n", glyph::kSmallNAcute,
                    glyph::kSmallLStroke, glyph::kSmallEOgonek, error);
        status = kBindFailed;
        return listening;  // still open: the caller's close releases it
    }
    if (listen(listening, kBacklog) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        std::printf("\n\t\tFunkcja listen() zako%cczona b%c%cdem nr [%d]\n", glyph::kSmallNAcute,
                    glyph::kSmallLStroke, glyph::kSmallEOgonek, error);
        status = kBindFailed;
        return listening;
    }
    std::printf("\n\t\tRozpocz%cto oczekiwanie na po%c%cczenie...\n", glyph::kSmallEOgonek,
                glyph::kSmallLStroke, glyph::kSmallAOgonek);
    return listening;
}

SOCKET CloseServerSocket(SOCKET listening, int& status) {
    if (closesocket(listening) == 0) {
        std::printf("Gniazdo zamkni%cte!\n", glyph::kSmallEOgonek);
    } else {
        std::printf("Nie uda%co si%c zamkn%c%c gniazda!\n", glyph::kSmallLStroke,
                    glyph::kSmallEOgonek, glyph::kSmallAOgonek, glyph::kSmallCAcute);
        status = kCloseFailed;
    }
    return INVALID_SOCKET;
}

// Sends all n bytes, carrying on after a partial send. Returns n, or SOCKET_ERROR with the
// failed send's error number in `error`.
int SendWhole(SOCKET client, const char* bytes, int n, int& error) {
    int sent = 0;
    while (sent < n) {
        const int result = send(client, bytes + sent, n - sent, 0);
        if (result == SOCKET_ERROR) {
            error = WSAGetLastError();
            return SOCKET_ERROR;
        }
        sent += result;
    }
    return sent;
}

}  // namespace

void SetupWinsock(bool load) {
    if (load) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) == 0) {
            std::printf("Biblioteka Winsock za%cadowana!\n", glyph::kSmallLStroke);
        } else {
            std::printf("Nie uda%co si%c za%cadowa%c biblioteki Winsock\n", glyph::kSmallLStroke,
                        glyph::kSmallEOgonek, glyph::kSmallLStroke, glyph::kSmallCAcute);
        }
    } else {
        if (WSACleanup() == 0) {
            std::printf("Biblioteka Winsock wy%cadowana!\n", glyph::kSmallLStroke);
        } else {
            std::printf("Nie uda%co si%c wy%cadowa%c biblioteki Winsock\n", glyph::kSmallLStroke,
                        glyph::kSmallEOgonek, glyph::kSmallLStroke, glyph::kSmallCAcute);
        }
    }
}

SOCKET SetupServerSocket(bool open, SOCKET socket_handle, int port, int& status,
                         std::uint32_t address) {
    return open ? OpenServerSocket(port, address, status)
                : CloseServerSocket(socket_handle, status);
}

int EchoOnce(SOCKET client) {
    char buffer[kChunkLimit];
    const int received = recv(client, buffer, kChunkLimit, 0);
    if (received == 0) {
        return kPeerClosed;
    }
    if (received == SOCKET_ERROR) {
        return kConnectionBroken;
    }
    // Every byte goes back and is shown, zero bytes included: the echo is exact.
    int error = 0;
    const int count = SendWhole(client, buffer, received, error);
    std::fwrite(buffer, 1, static_cast<std::size_t>(received), stdout);
    std::printf("%s", kDottedSeparator);
    if (count == SOCKET_ERROR) {
        // Whatever part of the chunk went back, the connection can carry no more.
        std::printf("Funkcja send() zako%cczona b%c%cdem nr [%d]\n", glyph::kSmallNAcute,
                    glyph::kSmallLStroke, glyph::kSmallEOgonek, error);
        return kConnectionBroken;
    }
    std::printf("Odebrano i odes%cano %d bajt%cw\n", glyph::kSmallLStroke, count,
                glyph::kSmallOAcute);
    return kExchangeDone;
}
