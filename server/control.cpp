// The server's control flow: a pass, the accept loop and one client's service loop.
#include "server/control.h"

#include <cstdio>
#include <cstdlib>

#include "console/presentation.h"
#include "net/endpoint.h"
#include "platform/console_services.h"

namespace {

constexpr int kPortWidth = 5;
constexpr int kRuleLength = 80;
constexpr int kHostNameSize = 96;

void PrintStatusStamp() {
    PrintStamp(kDarkGrey);
}

void PrintRuleLine() {
    PrintRule(kRuleLength, kBrightRed);
}

// The peer's host name by reverse lookup, cut to fit, or "-" when it has none.
void LookUpHostName(in_addr address, char (&host_name)[kHostNameSize]) {
    const hostent* entry = gethostbyaddr(reinterpret_cast<const char*>(&address), 4, AF_INET);
    const char* name = entry != nullptr && entry->h_name != nullptr ? entry->h_name : "-";
    int length = 0;
    while (length < kHostNameSize - 1 && name[length] != '\0') {
        host_name[length] = name[length];
        ++length;
    }
    host_name[length] = '\0';
}

// Errors of accept that concern only the connection it was taking, not the listening socket: a
// client that reset or aborted while it waited in the queue (Winsock reports 10054 or 10053; Wine
// reports 10057, because it asks the dead connection for its peer's address).
bool IsLostQueuedConnection(int error) {
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENOTCONN;
}

// The client's receives and sends wait at most `timeout_ms` each, in Winsock's form: a DWORD of
// milliseconds. Where an option cannot be set, that wait has no end, as without a time-out.
void LimitIdleTime(SOCKET client, DWORD timeout_ms) {
    const char* value = reinterpret_cast<const char*>(&timeout_ms);
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, value, static_cast<int>(sizeof timeout_ms));
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, value, static_cast<int>(sizeof timeout_ms));
}

}  // namespace

void ServeClient(SOCKET client) {
    int result = kExchangeDone;
    while (result == kExchangeDone) {
        PrintStatusStamp();
        std::printf("Rozpocz%cto nas%cuchiwanie...\n", glyph::kSmallEOgonek, glyph::kSmallLStroke);
        PrintRuleLine();
        result = EchoOnce(client);
        if (result == kExchangeDone) {
            PrintRuleLine();
        }
    }
    std::printf("%s", kDottedSeparator);
    PrintRuleLine();
    PrintStatusStamp();
    if (result == kPeerClosed) {
        std::printf(
            "Zako%cczono po%c%cczenie z klientem.\n\t\tTrwa oczekiwanie na nowe po%c%cczenie...\n",
            glyph::kSmallNAcute, glyph::kSmallLStroke, glyph::kSmallAOgonek, glyph::kSmallLStroke,
            glyph::kSmallAOgonek);
    } else {
        std::printf(
            "Po%c%cczenie z klientem zosta%co zerwane!\n\t\tTrwa oczekiwanie na nowe "
            "po%c%cczenie...\n",
            glyph::kSmallLStroke, glyph::kSmallAOgonek, glyph::kSmallLStroke, glyph::kSmallLStroke,
            glyph::kSmallAOgonek);
    }
}

void AcceptClients(SOCKET listening, std::uint32_t idle_timeout_ms) {
    for (;;) {
        sockaddr_in peer{};
        int peer_length = static_cast<int>(sizeof peer);
        const SOCKET client = accept(listening, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (client == INVALID_SOCKET) {
            const int error = WSAGetLastError();
            if (IsLostQueuedConnection(error)) {
                continue;  // that one client has gone; the listening socket serves on
            }
            std::printf("\n\t\tFunkcja accept() zako%cczona b%c%cdem nr [%d]\n",
                        glyph::kSmallNAcute, glyph::kSmallLStroke, glyph::kSmallEOgonek, error);
            return;
        }
        if (idle_timeout_ms != 0) {
            LimitIdleTime(client, idle_timeout_ms);
        }
        char host_name[kHostNameSize];
        LookUpHostName(peer.sin_addr, host_name);
        PrintStatusStamp();
        std::printf("Zaakceptowano po%c%cczenie z klientem:\n\t\t- adres: %s\n\t\t- nazwa: %s\n",
                    glyph::kSmallLStroke, glyph::kSmallAOgonek, inet_ntoa(peer.sin_addr),
                    host_name);
        ServeClient(client);
        closesocket(client);
    }
}

int RunPass(std::uint32_t listening_address, std::uint32_t idle_timeout_seconds) {
    int status = 0;
    PrintStatusStamp();
    SetupWinsock(true);

    ConsolePrint("\t\tPodaj numer portu: ");
    // The prompt is the console's alone: in the log the port's row says what it holds.
    LabelLogRow("\t\tPort: ");
    char port_text[kPortWidth + 1];
    ReadDigits(kPortWidth, port_text);
    ConsolePrint("\n");
    const int port = static_cast<int>(std::strtol(port_text, nullptr, 10));

    PrintStatusStamp();
    const SOCKET listening =
        SetupServerSocket(true, INVALID_SOCKET, port, status, listening_address);
    if (status == 0) {
        AcceptClients(listening, idle_timeout_seconds * 1000U);
    }
    PrintStatusStamp();
    SetupServerSocket(false, listening, 0, status);
    PrintStatusStamp();
    SetupWinsock(false);

    ConsolePrint(
        "\n\n      :: Wci%cnij ESC aby zako%cczy%c lub inny klawisz aby zrestartowa%c ::\n\n\n",
        glyph::kSmallSAcute, glyph::kSmallNAcute, glyph::kSmallCAcute, glyph::kSmallCAcute);
    return ReadKey();
}
