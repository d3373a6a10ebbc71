// The signal gate, and the handlers of the signals that end, stop or continue the program. The
// rule they keep is stated once, in platform/console_services.h beside the wait contract.
// Everything that runs in a handler is async-signal-safe (no stdio, no allocation, no lock) and
// leaves errno as it found it.
//
// A handler holds the other gated signals back with its own mask, so that those never interrupt
// each other. SIGTTIN and SIGTTOU are not gated: the kernel sends them in the middle of the very
// call they stop (a read or a mode change of a background job), and a blocked SIGTTOU would let a
// background job change the shell's terminal. Their handler may therefore come at any moment of
// the flow, even inside another handler: it touches nothing the flow shares. A job that does not
// own the terminal has nothing to give back and stops at once; one that owns it (the signal sent
// from outside) stops as Ctrl+Z stops it, through a SIGTSTP that waits for the gate.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/unix/terminal.h"

namespace terminal {
namespace {

// The end and stop signals the gate holds back.
sigset_t GatedSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) {
        sigaddset(&signals, signal_number);
    }
    return signals;
}

// Sets what a signal does; the handler, if any, runs with the gated signals held back.
void SetSignalAction(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    action.sa_mask = GatedSignals();
    sigaction(signal_number, &action, nullptr);
}

// Lets the signal take its default action now: the handler's mask held it back.
void ActByDefault(int signal_number) {
    SetSignalAction(signal_number, SIG_DFL, 0);
    raise(signal_number);
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
}

void EndBySignal(int signal_number) {
    RestoreTerminal();
    ActByDefault(signal_number);  // the process ends here
}

void StopBySignal(int signal_number);

void InstallStopHandler(int signal_number) {
    SetSignalAction(signal_number, StopBySignal, SA_RESTART);
}

// Ctrl+Z: the shell gets the terminal as it was before the program started, the process stops,
// and once continued it takes the terminal again.
void StopBySignal(int signal_number) {
    const int saved_errno = errno;
    Terminal& t = TheTerminal();
    if (!t.handler.given_back && OwnsTerminal(t)) {
        GiveTerminalBack(t);
    }
    // A SIGCONT that came while the terminal was given back (a shell's stop and continue back to
    // back) cancels this stop, as the kernel cancels a stop still pending when SIGCONT comes:
    // raising the stop now would discard that SIGCONT and leave the program stopped with nobody to
    // wake it. Only the few instructions from here to the stop remain open to that race.
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1) {
        TakeTerminalBack(t, WithinMs(kWriteBoundMs));
        errno = saved_errno;
        return;
    }
    ActByDefault(signal_number);  // stopped here until SIGCONT
    InstallStopHandler(signal_number);
    // SIGCONT's handler waits for the gate; an orphaned process group is not stopped at all. Either
    // way the terminal is taken back here.
    TakeTerminalBack(t, WithinMs(kWriteBoundMs));
    errno = saved_errno;
}

void StopForTerminal(int signal_number);

void InstallTerminalStopHandler(int signal_number) {
    SetSignalAction(signal_number, StopForTerminal, SA_RESTART);
}

// SIGTTIN and SIGTTOU.
void StopForTerminal(int signal_number) {
    const int saved_errno = errno;
    const Terminal& t = TheTerminal();
    if (!t.handler.given_back && OwnsTerminal(t)) {
        raise(SIGTSTP);
    } else {
        ActByDefault(signal_number);
        InstallTerminalStopHandler(signal_number);
    }
    errno = saved_errno;
}

void ContinueAfterStop(int /*signal_number*/) {
    const int saved_errno = errno;
    TakeTerminalBack(TheTerminal(), WithinMs(kWriteBoundMs));
    errno = saved_errno;
}

}  // namespace

// The program is about to change what the handlers share, or to write: the gated signals wait.
void CloseSignalGate(Terminal& t) {
    if (t.gate.open) {
        t.gate.open = false;
        sigprocmask(SIG_BLOCK, &t.gate.signals, nullptr);
    }
}

// The program waits: the gated signals act at once, and any that came meanwhile act now.
void OpenSignalGate(Terminal& t) {
    if (t.gate.ready && !t.gate.open) {
        t.gate.open = true;
        sigprocmask(SIG_UNBLOCK, &t.gate.signals, nullptr);
    }
}

// poll, with the gate open for the wait alone.
int WaitWithGateOpen(Terminal& t, pollfd* fds, nfds_t count, int timeout_ms) {
    if (!t.gate.ready || t.gate.open) {
        return poll(fds, count, timeout_ms);
    }
    if (timeout_ms < 0) {
        return ppoll(fds, count, nullptr, &t.gate.open_mask);
    }
    const timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
    return ppoll(fds, count, &timeout, &t.gate.open_mask);
}

// A signal raised by the flow itself acts now.
void LetPendingSignalsAct(Terminal& t) {
    if (!t.gate.open) {
        OpenSignalGate(t);
        CloseSignalGate(t);
    }
}

void InstallSignalHandlers(Terminal& t) {
    // A log whose reader has gone (| head, | less quit early) or whose file has grown to the size
    // limit (ulimit -f) must not end the server: the write fails instead, and the console says so
    // once.
    SetSignalAction(SIGPIPE, SIG_IGN, 0);
    SetSignalAction(SIGXFSZ, SIG_IGN, 0);
    // The gate closes before any handler is there to run. A signal the program was started with
    // blocked stays blocked.
    sigprocmask(SIG_SETMASK, nullptr, &t.gate.open_mask);
    const sigset_t gated = GatedSignals();
    sigemptyset(&t.gate.signals);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&gated, signal_number) == 1 &&
            sigismember(&t.gate.open_mask, signal_number) == 0) {
            sigaddset(&t.gate.signals, signal_number);
        }
    }
    sigprocmask(SIG_BLOCK, &t.gate.signals, nullptr);
    t.gate.ready = true;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal ignored from the start stays ignored: under nohup the server serves on, with
        // its log, after the terminal has gone.
        struct sigaction found {};
        if (sigaction(signal_number, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
            continue;
        }
        SetSignalAction(signal_number, EndBySignal, 0);
    }
    if (t.modes.tty >= 0) {
        InstallStopHandler(SIGTSTP);
        InstallTerminalStopHandler(SIGTTIN);
        InstallTerminalStopHandler(SIGTTOU);
        SetSignalAction(SIGCONT, ContinueAfterStop, SA_RESTART);
    }
}

}  // namespace terminal
