// The terminal's modes, the signals that end or stop the program, and job control: the program's
// run mode and key mode, the restore when a signal or the exit ends the program, the terminal
// given back at a stop (Ctrl+Z) and taken again at the continue or at a `fg` that sends no
// SIGCONT, and the writes all of these make. Everything that runs in a signal handler lives here,
// so the rule holds for the whole file: async-signal-safe calls only (no stdio, no allocation, no
// lock), and errno as the interrupted code left it.
//
// What a handler may touch. The handlers (the end by SIGINT, SIGTERM, SIGHUP or SIGQUIT; the stop
// by SIGTSTP, SIGTTIN or SIGTTOU; the continue) write to the terminal and read and change the
// state the program's own flow changes: the pending output, the console's column, the log's row,
// the colour and title sequences. The program changes that state, and writes to the terminal,
// only between HoldHandlers and LetHandlersRun: where text joins the pending output (ConsolePrint,
// standard output's stream, the colour and the title) and where the pending output is written
// (the step before waiting), and nowhere else. A handler that comes while they are held does no
// work: it notes its signal and returns, and LetHandlersRun raises the noted signals again once
// the state is whole, when the handler does its work. So a handler never writes between the two
// halves of one of the program's writes, and never finds a sequence, a character or a row half
// made. The same hold also keeps what a wait for the network brought (a client, a chunk, an echo
// the client already has) from being lost before it is shown: the socket layer takes the step
// after waiting (AfterWaiting) once each blocking call's wait is over, and before each try of a
// send, which never waits; the handlers are held from there until the program next waits, when the
// flush before that wait has written what the program showed meanwhile (a key read, and each end
// that is no signal's, flush first). Nothing waits while they are held but the terminal's and the
// log's own writes, which were held before: the waits (accept, recv, a send's wait for room, the
// lookup, a key read) all begin with that flush, so a signal acts in them at once. Holding costs no
// system call: it is a counter that only the program's flow changes and the handlers read (signals
// masked with sigprocmask would cost a pair per ConsolePrint, and a rule line is 80 of them); a
// signal noted costs one raise. The exit and the terminal lost at a key read, which end the
// program, mask the signals instead, after a flush. A noted stop and a noted continue cancel each
// other as the kernel's pending ones do, and the end goes first. A handler holds the others back
// with its own mask, so that handlers never interrupt each other. SIGTTIN and SIGTTOU
// that the kernel sends a background job for touching the terminal come in the middle of the
// very call they stop, which would only be tried again: such a job owns no terminal and has
// nothing to give back, so it stops at once and leaves the taking back to the continue.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "platform/unix/service_manager.h"
#include "platform/unix/terminal.h"

namespace terminal {
namespace {

bool OwnsTerminal(const Terminal& t) {
    return t.tty >= 0 && tcgetpgrp(t.tty) == getpgrp();
}

// Sets what a signal does; the handler, if any, runs with the other terminal signals held back.
void SetSignalAction(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    action.sa_mask = TerminalSignals();
    sigaction(signal_number, &action, nullptr);
}

constexpr unsigned BitOf(int signal_number) {
    return 1U << static_cast<unsigned>(signal_number);
}

constexpr unsigned kStopBits = BitOf(SIGTSTP) | BitOf(SIGTTIN) | BitOf(SIGTTOU);

// A handler that comes while the program changes what the handlers share: the signal is noted,
// to be raised again by LetHandlersRun. A stop cancels a continue noted before it, and a continue
// the stops, as the kernel's own pending ones do.
bool NoteIfHeld(Terminal& t, int signal_number) {
    if (t.handlers_held == 0) {
        return false;
    }
    const unsigned cancelled = signal_number == SIGCONT             ? kStopBits
                               : (BitOf(signal_number) & kStopBits) ? BitOf(SIGCONT)
                                                                    : 0U;
    unsigned noted = t.noted_signals.load(std::memory_order_relaxed);
    while (!t.noted_signals.compare_exchange_weak(
        noted, (noted & ~cancelled) | BitOf(signal_number), std::memory_order_relaxed)) {
    }
    return true;
}

// Writes what is pending, takes back colour and title and ends a row begun, so that whoever gets
// the terminal next finds it as it was.
void GiveBackScreen(Terminal& t) {
    WritePending(t.screen);
    WritePending(t.log);
    const int fd = t.console_fd;
    if (fd >= 0) {
        if (t.attribute >= 0) {
            WriteText(fd, "\033[0m");
        }
        if (ConsoleColumn(t).column != 0) {
            WriteText(fd, "\r\n");
        }
        if (t.title_pushed) {
            WriteText(fd, "\033[23;0t");
        }
    }
}

void EndBySignal(int signal_number) {
    if (NoteIfHeld(TheTerminal(), signal_number)) {
        return;
    }
    RestoreTerminal();
    // The default action ends the process once this handler returns.
    SetSignalAction(signal_number, SIG_DFL, 0);
    raise(signal_number);
}

// Takes the terminal again after a stop: the program's mode (key mode while a key is awaited),
// and the title and colour it had. Nothing to do while the job runs in the background, or once
// the program is ending.
void TakeTerminalBack() {
    Terminal& t = TheTerminal();
    if (t.ending || !OwnsTerminal(t)) {
        return;
    }
    if (t.has_original_mode) {
        tcsetattr(t.tty, TCSANOW, t.reading_keys ? &t.key_mode : &t.run_mode);
    }
    if (t.given_back) {
        t.given_back = 0;
        if (t.title_pushed) {
            WriteText(t.console_fd, "\033[22;0t");
            WriteAll(t.console_fd, t.title_sequence, t.title_length);
        }
        if (t.attribute >= 0) {
            WriteAll(STDOUT_FILENO, t.colour_sequence, t.colour_length);
            t.colour_dropped = 0;
        }
    }
}

void ContinueAfterStop(int signal_number) {
    const int saved_errno = errno;
    if (!NoteIfHeld(TheTerminal(), signal_number)) {
        TakeTerminalBack();
    }
    errno = saved_errno;
}

void StopBySignal(int signal_number);

void InstallStopHandler(int signal_number) {
    SetSignalAction(signal_number, StopBySignal, SA_RESTART);
}

// Ctrl+Z and the other stop signals: the shell gets the terminal as it was before the program
// started, the process stops, and once continued it takes the terminal again. A background job
// stopped for touching the terminal leaves it alone.
void StopBySignal(int signal_number) {
    const int saved_errno = errno;
    Terminal& t = TheTerminal();
    const bool owns_terminal = OwnsTerminal(t);
    // Held: the state is left alone. A background job stopped for touching the terminal stops
    // at once (it would only touch it again), and its continue is noted to take the terminal.
    const bool held = t.handlers_held != 0;
    if (held && (owns_terminal || signal_number == SIGTSTP)) {
        NoteIfHeld(t, signal_number);
        errno = saved_errno;
        return;
    }
    if (!held && owns_terminal && !t.given_back) {
        GiveBackScreen(t);
        ConsoleColumn(t).column = 0;
        if (t.has_original_mode) {
            tcsetattr(t.tty, TCSANOW, &t.original_mode);
        }
        t.given_back = 1;
    }
    SetSignalAction(signal_number, SIG_DFL, 0);
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    // The handler's mask holds the signal back; it stops the process as it is let through, until
    // SIGCONT.
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
    InstallStopHandler(signal_number);
    // SIGCONT, held back until this handler returns, takes the terminal again; an orphaned process
    // group is not stopped at all, and takes it back here.
    if (!held) {
        TakeTerminalBack();
    }
    errno = saved_errno;
}

}  // namespace

// Writes the bytes, all of them unless the descriptor fails. Standard output is not written again
// once a write to it has failed: the log then ends with the last row it took, with no hole after
// it, and a reader that has gone costs no more system calls.
void WriteAll(int fd, const char* bytes, std::size_t n) {
    Terminal& t = TheTerminal();
    if (fd == STDOUT_FILENO && t.stdout_error != 0) {
        return;
    }
    while (n > 0) {
        const ssize_t written = write(fd, bytes, n);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                // A descriptor someone made non-blocking: wait as a blocking write would.
                pollfd ready{fd, POLLOUT, 0};
                poll(&ready, 1, -1);
                continue;
            }
            if (fd == STDOUT_FILENO) {
                t.stdout_error = errno;
            }
            return;  // the terminal or the log has gone: nothing more can be shown there
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
}

void WriteText(int fd, const char* text) {
    WriteAll(fd, text, std::strlen(text));
}

// Writes out what is pending and empties the buffer; whether there was any.
bool WritePending(PendingOutput& p) {
    if (p.length == 0) {
        return false;
    }
    WriteAll(p.fd, p.bytes, p.length);
    p.length = 0;
    return true;
}

// The program is about to change what the handlers share, or to write to the terminal; held
// until the outermost LetHandlersRun.
void HoldHandlers(Terminal& t) {
    t.handlers_held = t.handlers_held + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The state is whole again: the signals noted meanwhile are raised, and their handlers do their
// work now. The end first; then a stop, or a continue.
void LetHandlersRun(Terminal& t) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t.handlers_held = t.handlers_held - 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (t.handlers_held != 0 || t.noted_signals.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const unsigned noted = t.noted_signals.exchange(0, std::memory_order_relaxed);
    for (const int signal_number :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
        if ((noted & BitOf(signal_number)) != 0) {
            raise(signal_number);
        }
    }
}

// A blocking call has returned with what it brought (a client, a chunk, an echo sent, a host
// name), which the program has yet to show: the handlers are held until it next waits, when the
// flush has written it. Once, however many calls return before that wait.
void HoldHandlersUntilNextWait(Terminal& t) {
    if (!t.held_until_wait) {
        t.held_until_wait = true;
        HoldHandlers(t);
    }
}

// The program is about to wait, inside a hold of the flush's own: the hold from the last wait's
// return ends, and the signals noted since are raised when the flush lets the handlers run, once
// its text is written.
void EndHoldUntilNextWait(Terminal& t) {
    if (t.held_until_wait) {
        t.held_until_wait = false;
        LetHandlersRun(t);
    }
}

namespace {

// Writes what is pending for the screen when the program ends with the terminal given back (in
// the background): the shell's colours come back after it. (While it runs there, the flush puts
// the same reset in the text's own write.)
void WritePendingGivenBack(Terminal& t) {
    if (WritePending(t.screen) && t.attribute >= 0) {
        WriteText(STDOUT_FILENO, "\033[0m");
        t.colour_dropped = 1;
    }
}

}  // namespace

// Puts the terminal back as it was found, and ends the log's last row. Once, whichever way out
// comes first (a hang-up, then the exit handler; a signal during the exit): the title is popped
// once. A terminal that is given back already, or that another process group owns, is left as it
// is. A service manager that was told the program is ready is told first that it stops.
void RestoreTerminal() {
    service_manager::NotifyStopping();
    Terminal& t = TheTerminal();
    t.ending = 1;
    if (!t.given_back && OwnsTerminal(t)) {
        GiveBackScreen(t);
        ConsoleColumn(t).column = 0;
        if (t.has_original_mode) {
            tcsetattr(t.tty, TCSANOW, &t.original_mode);
        }
    } else {
        WritePendingGivenBack(t);
        WritePending(t.log);
    }
    t.given_back = 1;
    char last_row[console_text::kLogRowBound];
    WriteAll(STDOUT_FILENO, last_row, console_text::EndLogRow(t.log_row, last_row));
}

// Takes the terminal back if the program owns it again without having been told: a shell's `fg`
// sends no SIGCONT to a job that runs already. Checked only while the terminal is given back, so
// that nothing is spent on it while nothing changed.
void TakeTerminalBackIfGiven(Terminal& t) {
    if (!t.given_back) {
        return;
    }
    HoldHandlers(t);
    TakeTerminalBack();
    LetHandlersRun(t);
}

// The signals whose handlers restore, give back or take the terminal.
sigset_t TerminalSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) {
        sigaddset(&signals, signal_number);
    }
    return signals;
}

// The mode the terminal was found in, kept for every way out, and the program's two modes built
// from it; the run mode is set at once.
void TakeRunMode(Terminal& t) {
    if (t.tty < 0 || tcgetattr(t.tty, &t.original_mode) != 0) {
        return;
    }
    t.has_original_mode = true;
    t.run_mode = t.original_mode;
    t.run_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    t.run_mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    if (t.console_fd == STDOUT_FILENO) {
        // The renderer ends rows with CR LF itself; without the terminal's own output processing
        // a whole exchange passes through the terminal driver in one piece. Whatever else may
        // write to the terminal while standard output goes elsewhere (a pipe to tee, another
        // program's messages) brings LF alone, which needs it.
        t.run_mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    }
    t.run_mode.c_cc[VMIN] = 1;
    t.run_mode.c_cc[VTIME] = 0;
    t.key_mode = t.run_mode;
    t.key_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
    if (!OwnsTerminal(t)) {
        // Started in the background (`serwer-echo --port 7777 > log &`): a change of mode now
        // would stop it (SIGTTOU). The terminal stays the shell's, as after a stop, until the job
        // is in the foreground; the program takes it then.
        t.given_back = 1;
        return;
    }
    tcsetattr(t.tty, TCSANOW, &t.run_mode);
}

void InstallSignalHandlers(Terminal& t) {
    // A log whose reader has gone (| head, | less quit early) or whose file has grown to the size
    // limit (ulimit -f) must not end the server: the write fails instead, and the console says so
    // once.
    SetSignalAction(SIGPIPE, SIG_IGN, 0);
    SetSignalAction(SIGXFSZ, SIG_IGN, 0);
    struct sigaction action {};
    action.sa_handler = EndBySignal;
    action.sa_flags = 0;
    action.sa_mask = TerminalSignals();  // one restores; another one only waits for the end
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal ignored from the start stays ignored: under nohup the server serves on, with
        // its log, after the terminal has gone.
        struct sigaction found {};
        if (sigaction(signal_number, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
    }
    if (t.tty >= 0) {
        for (const int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
            InstallStopHandler(signal_number);
        }
        SetSignalAction(SIGCONT, ContinueAfterStop, SA_RESTART);
    }
}

}  // namespace terminal
