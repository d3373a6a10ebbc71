// The signal gate: the one wait, where alone the signals that end, stop or continue the program
// are let in, and their handlers. The rule they keep is stated once, in
// platform/console_services.h beside the wait contract. Everything that runs in a handler is
// async-signal-safe (no stdio, no allocation, no lock) and leaves errno as it found it.
//
// The gated signals are blocked from the handlers' installation to the end; a wait lets them in
// atomically with itself (ppoll with the mask of the program's start), so a handler only ever
// interrupts a wait: it finds no sequence, character or row half made, and the flow's own state
// as the flow left it before the wait. The flow hands the output and the modes over to the
// handlers for the wait and takes them back after it (HandlerState::handed_over), so what a
// handler changed (the pending output written on, the terminal given back) is what the flow reads
// after the wait. A handler holds the other gated signals back with its own mask, so that those
// never interrupt each other.
//
// SIGTTIN and SIGTTOU are not gated: the kernel sends them in the middle of the very call they
// stop (a read or a mode change of a background job), and a blocked SIGTTOU would let a
// background job change the shell's terminal. Their handler may therefore come at any moment of
// the flow, even inside another handler: it reads only the terminal's descriptor, set before the
// handlers were installed, and a flag of its own struct. A job that does not own the terminal has
// nothing to give back and stops at once; one that owns it (the signal sent from outside) stops
// as Ctrl+Z stops it, through a SIGTSTP that waits for the next wait.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "platform/unix/terminal.h"
#include "platform/unix/waiting.h"

namespace terminal {
namespace {

long long NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The end and stop signals the gate holds back.
sigset_t GatedSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) {
        sigaddset(&signals, signal_number);
    }
    return signals;
}

// The flow, before it lets the signals in: the output and the modes are the handlers' until it
// takes them back.
void HandOverToHandlers(Terminal& t) {
    std::atomic_signal_fence(std::memory_order_release);
    t.handler.handed_over.store(true, std::memory_order_relaxed);
}

// The flow, once the signals are held back again: whatever a handler did to the output and the
// modes is seen from here on.
void TakeBackFromHandlers(Terminal& t) {
    t.handler.handed_over.exchange(false, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_acquire);
}

// A gated signal's handler, first: it runs only in a wait, where the flow has handed the output
// and the modes over.
void TakeOverFromFlow(Terminal& t) {
    static_cast<void>(t.handler.handed_over.load(std::memory_order_relaxed));
    std::atomic_signal_fence(std::memory_order_acquire);
}

// A gated signal's handler, last: what it did is the flow's to see after the wait.
void HandBackToFlow(Terminal& t) {
    std::atomic_signal_fence(std::memory_order_release);
    t.handler.handed_over.store(true, std::memory_order_relaxed);
}

// Sets what a signal does; the handler, if any, runs with the gated signals held back.
void SetSignalAction(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    action.sa_mask = GatedSignals();
    sigaction(signal_number, &action, nullptr);
}

// Lets the signal take its default action now: the handler's mask held it back. For a stop,
// once continued, the signal is held back again at once, as the handler's mask had it, so that a
// second stop waits for this handler to end rather than interrupt what it does next; one that
// comes in between stops the program as it is, the terminal still given back.
void ActByDefault(int signal_number) {
    SetSignalAction(signal_number, SIG_DFL, 0);
    raise(signal_number);
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
    sigprocmask(SIG_BLOCK, &this_signal, nullptr);
}

void EndBySignal(int signal_number) {
    TakeOverFromFlow(TheTerminal());
    RestoreTerminal();
    ActByDefault(signal_number);  // the process ends here
}

void StopBySignal(int signal_number);

void InstallStopHandler(int signal_number) {
    SetSignalAction(signal_number, StopBySignal, SA_RESTART);
}

// Holds a signal back, or lets it in, for the rest of the handler.
void SetSignalBlocked(int signal_number, bool blocked) {
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &this_signal, nullptr);
}

// Ctrl+Z in a call that blocks with the signals let in (a name lookup, a write that cannot be made
// without blocking), or in a wait that has no signalfd to watch: the shell gets the terminal as
// it was before the program started, the process stops, and once continued it takes the terminal
// again. The waits that watch the signalfd leave the stop pending instead (TakePendingStop).
//
// A shell's stop and continue may come back to back: the SIGCONT then cancels this stop, as the
// kernel cancels a stop still pending when SIGCONT comes. The stop this handler raises again
// would discard a SIGCONT still pending, and the program would stay stopped with nobody to wake
// it. So SIGCONT is let in for the whole handler (its handler, nested, only notes it came), and
// the stop is raised before the note is read: a SIGCONT before the raise is noted, one after it
// discards the raised stop itself. Only a SIGCONT sent in the instant the raise enters the kernel
// is still lost, which the pending stop of the waits does not leave open.
void StopBySignal(int signal_number) {
    const int saved_errno = errno;
    Terminal& t = TheTerminal();
    TakeOverFromFlow(t);
    t.handler.continued_while_stopping = 0;
    t.handler.stopping = 1;
    SetSignalBlocked(SIGCONT, false);
    if (!t.handler.given_back && OwnsTerminal(t)) {
        GiveTerminalBack(t);
    }
    SetSignalAction(signal_number, SIG_DFL, 0);
    raise(signal_number);  // pending: the handler's mask holds it back
    if (t.handler.continued_while_stopping != 0) {
        SetSignalAction(signal_number, SIG_IGN, 0);  // the raised stop, cancelled, is discarded
    } else {
        SetSignalBlocked(signal_number, false);  // stopped here until SIGCONT
    }
    // Once continued, a second stop waits for this handler to end rather than interrupt what it
    // does next; one that came in between stopped the program as it was, the terminal given back.
    SetSignalBlocked(signal_number, true);
    SetSignalBlocked(SIGCONT, true);
    t.handler.stopping = 0;
    InstallStopHandler(signal_number);
    // SIGCONT's own handler has only noted it; an orphaned process group is not stopped at all.
    // Either way the terminal is taken back here.
    TakeTerminalBack(t, WithinMs(kWriteBoundMs));
    HandBackToFlow(t);
    errno = saved_errno;
}

void StopForTerminal(int signal_number);

void InstallTerminalStopHandler(int signal_number) {
    SetSignalAction(signal_number, StopForTerminal, SA_RESTART);
}

// SIGTTIN and SIGTTOU, at any moment: the terminal's descriptor was set before the handlers were
// installed (HandlerState::installed), given_back is the handlers' own flag.
void StopForTerminal(int signal_number) {
    const int saved_errno = errno;
    const Terminal& t = TheTerminal();
    static_cast<void>(t.handler.installed.load(std::memory_order_relaxed));
    std::atomic_signal_fence(std::memory_order_acquire);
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
    Terminal& t = TheTerminal();
    if (t.handler.stopping != 0) {  // inside SIGTSTP's handler, which takes the terminal back
        t.handler.continued_while_stopping = 1;
        errno = saved_errno;
        return;
    }
    TakeOverFromFlow(t);
    TakeTerminalBack(t, WithinMs(kWriteBoundMs));
    HandBackToFlow(t);
    errno = saved_errno;
}

// Ctrl+Z, left pending since it came (the waits hold SIGTSTP back and watch it on the signalfd):
// the shell gets the terminal as it was found, then the stop is let in with its default action,
// which stops the process only while the stop is still pending. A SIGCONT that came in between
// (a shell's stop and continue back to back) has cancelled it, as the kernel cancels a pending
// stop when SIGCONT comes, and the program runs on. Either way it takes the terminal again here;
// SIGCONT's handler, at the next wait, finds it taken.
void TakePendingStop(Terminal& t) {
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGTSTP) != 1) {
        return;
    }
    if (!t.handler.given_back && OwnsTerminal(t)) {
        GiveTerminalBack(t);
    }
    SetSignalAction(SIGTSTP, SIG_DFL, 0);
    SetSignalBlocked(SIGTSTP, false);  // stopped here while the stop is still pending
    SetSignalBlocked(SIGTSTP, true);
    InstallStopHandler(SIGTSTP);
    TakeTerminalBack(t, WithinMs(kWriteBoundMs));
}

}  // namespace

int WaitFor(pollfd* descriptors, nfds_t count, TimeLeft& left) {
    Terminal& t = TheTerminal();
    timespec timeout{};
    long long start_ns = 0;
    if (left.ns >= 0) {
        timeout = {static_cast<time_t>(left.ns / 1'000'000'000), left.ns % 1'000'000'000};
        start_ns = NowNs();
    }
    // The descriptors waited for, and after them the one that is ready while an end or stop
    // signal is pending (signalfd): ppoll looks for a signal only when it has found nothing
    // ready, so a wait whose descriptor is ready at once lets no signal act, and this one says
    // that one is pending.
    constexpr nfds_t kMost = 4;
    pollfd waited[kMost + 1];
    const bool watch = t.waiting.pending_signal >= 0 && count <= kMost;
    for (nfds_t i = 0; i < count && watch; ++i) {
        waited[i] = descriptors[i];
    }
    if (watch) {
        waited[count] = {t.waiting.pending_signal, POLLIN, 0};
    }
    HandOverToHandlers(t);
    // A stop stays pending while the signalfd is watched, and is taken after the wait.
    const sigset_t* mask = !t.waiting.ready                        ? nullptr
                           : watch && t.waiting.stops_wait_pending ? &t.waiting.wait_mask
                                                                   : &t.waiting.open_mask;
    int ready = ppoll(watch ? waited : descriptors, watch ? count + 1 : count,
                      left.ns >= 0 ? &timeout : nullptr, mask);
    int saved_errno = errno;
    TakeBackFromHandlers(t);
    const long long end_ns = NowNs();
    if (left.ns >= 0) {
        const long long waited_ns = end_ns - start_ns;
        left.ns = ready == 0 || waited_ns >= left.ns ? 0 : left.ns - waited_ns;
    }
    bool pending = false;
    if (watch) {
        for (nfds_t i = 0; i < count; ++i) {
            descriptors[i].revents = waited[i].revents;
        }
        pending = ready > 0 && waited[count].revents != 0;
        ready -= pending ? 1 : 0;
    }
    if (pending) {
        LetPendingSignalsAct(t);
        if (ready == 0) {  // nothing else came: as a wait that the signal interrupted
            ready = -1;
            saved_errno = EINTR;
        }
    } else if (ready <= 0 || watch) {
        t.waiting.last_let_in_ns = end_ns;  // no signal was pending as the wait ended
    } else if (t.waiting.ready && end_ns - t.waiting.last_let_in_ns >= kLongestUnwaitedNs) {
        LetPendingSignalsAct(t);
    }
    errno = saved_errno;
    return ready;
}

void LetSignalsActIfLongUnwaited() {
    Terminal& t = TheTerminal();
    if (t.waiting.ready && NowNs() - t.waiting.last_let_in_ns >= kLongestUnwaitedNs) {
        LetPendingSignalsAct(t);
    }
}

void LetSignalsIn() {
    Terminal& t = TheTerminal();
    if (t.waiting.ready) {
        HandOverToHandlers(t);
        sigprocmask(SIG_UNBLOCK, &t.waiting.signals, nullptr);
    }
}

void HoldSignalsBack() {
    Terminal& t = TheTerminal();
    if (t.waiting.ready) {
        sigprocmask(SIG_BLOCK, &t.waiting.signals, nullptr);
        TakeBackFromHandlers(t);
        t.waiting.last_let_in_ns = NowNs();
    }
}

// A signal raised by the flow itself, or one that came while the program did not wait, acts now:
// a wait of no time.
void LetPendingSignalsAct(Terminal& t) {
    if (!t.waiting.ready) {
        return;
    }
    const timespec no_time{0, 0};
    HandOverToHandlers(t);
    // With nothing to poll, the wait finds no descriptor ready and lets the signals act.
    ppoll(nullptr, 0, &no_time,
          t.waiting.stops_wait_pending ? &t.waiting.wait_mask : &t.waiting.open_mask);
    TakeBackFromHandlers(t);
    if (t.waiting.stops_wait_pending) {
        TakePendingStop(t);
    }
    t.waiting.last_let_in_ns = NowNs();
}

// The waits watch no more for a pending signal (the exit): the signalfd is closed.
void StopWatchingSignals(Terminal& t) {
    if (t.waiting.pending_signal >= 0) {
        t.waiting.stops_wait_pending = false;  // a stop acts in its handler again
        close(t.waiting.pending_signal);
        t.waiting.pending_signal = -1;
    }
}

void InstallSignalHandlers(Terminal& t) {
    // A log whose reader has gone (| head, | less quit early) or whose file has grown to the size
    // limit (ulimit -f) must not end the server: the write fails instead, and the console says so
    // once.
    SetSignalAction(SIGPIPE, SIG_IGN, 0);
    SetSignalAction(SIGXFSZ, SIG_IGN, 0);
    // The gated signals are blocked from here to the end, before any handler is there to run,
    // and let in by the waits alone. A signal the program was started with blocked stays blocked.
    sigprocmask(SIG_SETMASK, nullptr, &t.waiting.open_mask);
    const sigset_t gated = GatedSignals();
    sigemptyset(&t.waiting.signals);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&gated, signal_number) == 1 &&
            sigismember(&t.waiting.open_mask, signal_number) == 0) {
            sigaddset(&t.waiting.signals, signal_number);
        }
    }
    sigprocmask(SIG_BLOCK, &t.waiting.signals, nullptr);
    // Ready while one of them is pending: the waits watch it. Without it (no descriptor left), a
    // wait of no time every quarter of a second stands in.
    t.waiting.pending_signal = signalfd(-1, &t.waiting.signals, SFD_NONBLOCK | SFD_CLOEXEC);
    t.waiting.ready = true;
    t.waiting.last_let_in_ns = NowNs();
    // The terminal's descriptor, which SIGTTIN's and SIGTTOU's handlers read at any moment.
    std::atomic_signal_fence(std::memory_order_release);
    t.handler.installed.store(true, std::memory_order_relaxed);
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
        t.waiting.wait_mask = t.waiting.open_mask;
        t.waiting.stops_wait_pending =
            t.waiting.pending_signal >= 0 && sigismember(&t.waiting.signals, SIGTSTP) == 1;
        if (t.waiting.stops_wait_pending) {
            sigaddset(&t.waiting.wait_mask, SIGTSTP);
        }
        InstallStopHandler(SIGTSTP);
        InstallTerminalStopHandler(SIGTTIN);
        InstallTerminalStopHandler(SIGTTOU);
        SetSignalAction(SIGCONT, ContinueAfterStop, SA_RESTART);
    }
}

}  // namespace terminal
