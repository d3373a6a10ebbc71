// The service manager that started the program, told when the program is ready, what it serves,
// and when it stops, by the datagram protocol of sd_notify(3): one datagram of text to the unix
// socket that NOTIFY_SOCKET names. Without NOTIFY_SOCKET nothing is sent, and nothing is asked of
// the system for it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace service_manager {

// What STATUS= says (`systemctl status` shows it under "Status:"): where the program listens, the
// client it serves now, and how many clients it has taken so far. Addresses and the port in
// network byte order, as the sockets hold them.
struct ServiceStatus {
    std::uint32_t address = 0;  // the listening socket's
    std::uint16_t port = 0;     // the listening socket's
    bool serving = false;
    std::uint32_t client = 0;       // the client served now, while `serving`
    unsigned long long served = 0;  // clients taken so far, the one served now among them
};

// The STATUS= assignment of the state, in out (at most `size` bytes with a zero byte, like
// snprintf); returns the length of the whole text. Addresses are dotted decimal, never a host
// name, which could carry a line end into the message:
//   STATUS=listening on 127.0.0.1:7777                                  (no client yet)
//   STATUS=listening on 127.0.0.1:7777; serving 127.0.0.2; clients served: 3
//   STATUS=listening on 127.0.0.1:7777; waiting; clients served: 3
int FormatStatus(char* out, std::size_t size, const ServiceStatus& status);

// The port listens and the program is about to wait for a client in `listening_socket`. The first
// time in the process's life (NOTIFY_SOCKET is read then): READY=1 and the status, in one
// datagram. Later, only for a listening socket not yet told (a new pass): the status. Nothing
// for each further client of the same socket.
void NotifyListening(int listening_socket);

// A client was taken (`address` as accept gives it): the status names it.
void NotifyClientAccepted(int client_socket, std::uint32_t address);

// A socket is about to be closed: the client served now (the status says the program waits), or
// the listening socket (the next pass's is told anew).
void NotifySocketClosing(int socket);

// The program ends (the exit, or a signal's end): STOPPING=1, once, when READY=1 went out.
// Async-signal-safe: a signal handler calls it.
void NotifyStopping();

}  // namespace service_manager
