// The service manager that started the program, told when the program is ready and when it stops,
// by the datagram protocol of sd_notify(3): one datagram of text to the unix socket that
// NOTIFY_SOCKET names. Without NOTIFY_SOCKET nothing is sent.
#pragma once

namespace service_manager {

// The port listens and the program is about to wait for its first client: READY=1. Once in the
// process's life; NOTIFY_SOCKET is read here.
void NotifyReady();

// The program ends (the exit, or a signal's end): STOPPING=1, once, when READY=1 went out.
// Async-signal-safe: a signal handler calls it.
void NotifyStopping();

}  // namespace service_manager
