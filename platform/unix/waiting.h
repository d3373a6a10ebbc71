// The one way the Linux side waits (signal_gate.cpp): for a client, for data, for room to send,
// for room to write the screen or the log, for a key. The signals that end or stop the program
// act in it and nowhere else (the signal rule in platform/console_services.h).
#pragma once

#include <poll.h>

namespace terminal {

// How long a wait may still take, counted down by the waits it is given to alone, so that what
// the program does between them (writing the log, a signal's handler) never counts.
struct TimeLeft {
    long long ns = -1;  // -1: without end
};

inline TimeLeft MillisecondsLeft(long long milliseconds) {
    return {milliseconds * 1'000'000};
}

// Waits until one of the descriptors is ready or has failed (1 or more), the time left has gone
// (0; a wait with none left only looks), or a signal's handler has run (-1 with EINTR; the time
// it took is gone from `left` too). The end and stop signals act here, atomically with the wait
// (ppoll with the mask that lets them in); meanwhile their handlers may write on the output the
// program has pending, and the program reads it anew after the wait. A wait that finds its
// descriptor ready at once lets no signal act: a descriptor of the waits' own (signalfd) is
// ready too while one is pending, and a wait of no time follows, which lets it act.
int WaitFor(pollfd* descriptors, nfds_t count, TimeLeft& left);

// How long the program may go without a wait that let the end and stop signals act before it
// makes one of no time: a signal acts within a second whatever the program does, a stream or a
// round trip whose receives never need to wait included.
inline constexpr long long kLongestUnwaitedNs = 250'000'000;

// A wait of no time, when no wait has let the signals act for kLongestUnwaitedNs (receives that
// never need to wait): the signals that came meanwhile act now. Costs no system call otherwise
// (the monotonic clock is read through the vDSO).
void LetSignalsActIfLongUnwaited();

// Around a call that waits and cannot be polled (the name lookup): the end and stop signals act
// during it as in a wait. What the program shows must be written before, as before a wait.
void LetSignalsIn();
void HoldSignalsBack();

}  // namespace terminal
