// Key reading: one key from the terminal, in key mode (no signals, so Ctrl+C is a key), decoded
// from the bytes the terminal sends, with the ESC wait that tells the ESC key from the start of an
// escape sequence. While the terminal is given back (the program runs on in the background) the
// read waits without reading; when no key can ever come (no terminal, or one that hung up or was
// lost to an orphaned process group) the program ends with one line.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/common/failed_call.h"
#include "platform/unix/keys.h"
#include "platform/unix/pending_output.h"
#include "platform/unix/terminal.h"
#include "platform/unix/waiting.h"

namespace terminal {
namespace {

// How long a key read waits for the rest of an escape sequence before it takes ESC alone. Vim's
// defaults.vim waits 100 ms (ttimeoutlen), tmux 500 ms (escape-time), ncurses 1000 ms (ESCDELAY);
// 100 ms keeps an arrow's bytes together over a slow link and still lets ESC act at once to the
// eye.
constexpr int kEscapeWaitMs = 100;

// No key can ever come: there is no terminal (`opened` false), or it can no longer be read (it
// hung up, or the program's process group was orphaned in the background, which the system
// neither stops nor lets read). The terminal is put back (once; the exit handler finds it done)
// and the log's last row ended, and then the program ends with one line, said in English and in
// Polish, as the command line's errors are, in UTF-8 like them; after a failed pass it names the
// socket call that failed before it says why the program ends. What the program has shown is
// written first, as before a wait, and a signal that came since the last wait ends it then, as
// that signal does; a line that standard error does not take is waited for as any write is.
[[noreturn]] void EndWithoutTerminal(bool opened) {
    static const char cannot_open[] =
        "serwer-echo: a terminal is needed (cannot open /dev/tty) / potrzebny jest terminal "
        "(nie mo\xC5\xBCna otworzy\xC4\x87 /dev/tty)\n";
    static const char cannot_read[] =
        "serwer-echo: a terminal is needed (cannot read /dev/tty) / potrzebny jest terminal "
        "(nie mo\xC5\xBCna odczyta\xC4\x87 /dev/tty)\n";
    FlushConsoleOutput();
    LetPendingSignalsAct(TheTerminal());
    RestoreTerminal();
    // After a failed pass the line names the socket call that failed, its number and what the
    // number means: the log says so too, but a script reads standard error.
    const console_text::FailedSocketCall failed = console_text::LastFailedSocketCall();
    char line[512];
    const int length = failed.name == nullptr
                           ? 0
                           : console_text::FormatFailedPassLine(
                                 line, sizeof line, failed,
                                 {"terminal", "terminala",
                                  opened ? "cannot read /dev/tty" : "cannot open /dev/tty",
                                  opened ? "nie mo\xC5\xBCna odczyta\xC4\x87 /dev/tty"
                                         : "nie mo\xC5\xBCna otworzy\xC4\x87 /dev/tty"});
    if (length > 0 && length < static_cast<int>(sizeof line)) {
        WriteAll(STDERR_FILENO, line, static_cast<std::size_t>(length));
    } else if (opened) {
        WriteAll(STDERR_FILENO, cannot_read, sizeof cannot_read - 1);
    } else {
        WriteAll(STDERR_FILENO, cannot_open, sizeof cannot_open - 1);
    }
    std::exit(1);
}

[[noreturn]] void EndWithTerminalLost() {
    EndWithoutTerminal(true);
}

// Whether the terminal has hung up.
bool HasHungUp(int tty) {
    pollfd hang_up{tty, 0, 0};
    return poll(&hang_up, 1, 0) > 0 && (hang_up.revents & POLLHUP) != 0;
}

// The terminal hung up. The kernel wakes a key read and sends SIGHUP in an order of its own; the
// program ends as SIGHUP ends it either way (the terminal put back, the status of the signal),
// and only when SIGHUP is ignored (nohup) with its line and status 1. What the program has shown
// is written first, as before a wait: a signal held back since the last wait then acts on the
// whole log, and so does the SIGHUP raised here.
[[noreturn]] void EndWithHangUp() {
    FlushConsoleOutput();
    struct sigaction current {};
    if (sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        raise(SIGHUP);
        LetPendingSignalsAct(TheTerminal());
    }
    EndWithTerminalLost();
}

// Reads at least one byte into the pending keys; waits at most the time left (without end
// unless set), which the signals that interrupt the wait do not start again. Returns false when
// nothing came in time.
bool ReadMoreKeys(Terminal& t, TimeLeft& left) {
    if (t.keys.pending_count == sizeof t.keys.pending_keys) {
        return false;
    }
    // While the terminal is given back (stopped, then continued in the background) the wait reads
    // nothing: the keys typed are the shell's, and a read would stop the program (SIGTTIN). It
    // looks four times a second whether a shell's `fg`, which continues no running job, has made
    // the terminal the program's again, and ends if the terminal hangs up meanwhile.
    constexpr int kGivenBackCheckMs = 250;
    pollfd wait_for{t.modes.tty, POLLIN, 0};
    for (;;) {
        TakeTerminalBackIfGiven(t);
        if (t.handler.given_back) {
            pollfd hang_up{t.modes.tty, 0, 0};
            TimeLeft check = MillisecondsLeft(kGivenBackCheckMs);
            if (WaitFor(&hang_up, 1, check) > 0 &&
                (hang_up.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                EndWithHangUp();
            }
            continue;
        }
        const int ready = WaitFor(&wait_for, 1, left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t got = read(t.modes.tty, t.keys.pending_keys + t.keys.pending_count,
                                 sizeof t.keys.pending_keys - t.keys.pending_count);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            EndWithHangUp();  // no key can ever come
        }
        t.keys.pending_count += static_cast<std::size_t>(got);
        return true;
    }
}

int DecodePendingKey(Terminal& t) {
    for (;;) {
        if (t.keys.pending_count == 0) {
            TimeLeft no_end;
            ReadMoreKeys(t, no_end);
            continue;
        }
        DecodedKey key = DecodeKey(t.keys.pending_keys, t.keys.pending_count, false);
        TimeLeft escape_wait = MillisecondsLeft(kEscapeWaitMs);
        if (key.consumed == 0 && !ReadMoreKeys(t, escape_wait)) {
            key = DecodeKey(t.keys.pending_keys, t.keys.pending_count, true);
        }
        if (key.consumed == 0) {
            continue;  // more bytes came: decode again
        }
        t.keys.pending_count -= key.consumed;
        std::memmove(t.keys.pending_keys, t.keys.pending_keys + key.consumed, t.keys.pending_count);
        if (key.count == 2) {
            t.keys.held_key = key.codes[1];
        }
        return key.codes[0];  // whatever bytes are taken give a key
    }
}

}  // namespace

int ReadTerminalKey(Terminal& t) {
    if (t.keys.held_key >= 0) {
        const int key = t.keys.held_key;
        t.keys.held_key = -1;
        return key;
    }
    // A given key needs no terminal and leaves its mode alone; what led to it is shown first, as
    // before a typed key.
    if (t.keys.given_next < t.keys.given_count) {
        FlushConsoleOutput();
        return static_cast<unsigned char>(t.keys.given_keys[t.keys.given_next++]);
    }
    if (t.modes.tty < 0) {
        EndWithoutTerminal(false);
    }
    // In the background what led to the prompt shows before the program stops there.
    if (t.handler.given_back) {
        FlushConsoleOutput();
    }
    // Key mode first: once the prompt is on the screen, Ctrl+C is already a key. In the
    // background this stops the program (SIGTTOU) until `fg`, which gives it key mode. A terminal
    // that hung up, or an orphaned process group, gets EIO: no key can ever be read.
    t.handler.reading_keys = 1;
    if (t.modes.has_original_mode && tcsetattr(t.modes.tty, TCSANOW, &t.modes.key_mode) != 0 &&
        errno == EIO) {
        if (HasHungUp(t.modes.tty)) {
            EndWithHangUp();
        }
        EndWithTerminalLost();
    }
    FlushConsoleOutput();
    const int key = DecodePendingKey(t);
    if (t.modes.has_original_mode) {
        tcsetattr(t.modes.tty, TCSANOW, &t.modes.run_mode);
    }
    t.handler.reading_keys = 0;
    return key;
}

}  // namespace terminal
