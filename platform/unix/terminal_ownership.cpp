// Who owns the terminal: the mode it was found in and the program's two modes; the terminal given
// back at a stop (Ctrl+Z), taken back at the continue or at a `fg` that sends no SIGCONT, and
// restored when the program ends, whichever way it ends. Called from the signals' handlers too
// (signal_gate.cpp): async-signal-safe calls only. Their writes wait for the terminal only until a
// deadline, behind what the screen has pending, so that none keeps a signal from acting and no
// sequence is cut: the mode always comes back (tcsetattr does not wait for the output), and the
// colour reset, the row end and the title's pop go out when the terminal takes them.
#include <termios.h>
#include <unistd.h>

#include "platform/unix/service_manager.h"
#include "platform/unix/terminal.h"

namespace terminal {
namespace {

// Queues the colour reset, the end of a row begun and the title's pop behind the screen's text,
// and writes what the terminal takes before the deadline.
void GiveBackScreen(Terminal& t, WriteBound bound) {
    char restore[16];
    std::size_t n = 0;
    if (t.output.console_fd >= 0) {
        const auto add = [&](const char* text, std::size_t length) {
            for (std::size_t i = 0; i < length; ++i) {
                restore[n++] = text[i];
            }
        };
        if (t.output.attribute >= 0) {
            add("\033[0m", 4);
        }
        if (ConsoleColumn(t).column != 0) {
            add("\r\n", 2);
        }
        if (t.output.title_pushed) {
            add("\033[23;0t", 7);
        }
    }
    t.handler.screen_given_back =
        n == 0 || QueueText(t.output.screen, t.output.console_fd, restore, n, bound);
    if (t.handler.screen_given_back) {
        ConsoleColumn(t).column = 0;
    }
    WritePending(t.output.screen, bound);
}

// What the screen has pending when the program ends with the terminal given back (in the
// background): the shell's colours come back after it. (While it runs there, the flush puts the
// same reset in the text's own write.)
void WritePendingGivenBack(Terminal& t, WriteBound bound) {
    if (HasPending(t.output.screen) && t.output.attribute >= 0) {
        QueueText(t.output.screen, STDOUT_FILENO, "\033[0m", 4, bound);
        t.handler.colour_dropped = 1;
    }
    WritePending(t.output.screen, bound);
}

}  // namespace

bool OwnsTerminal(const Terminal& t) {
    return t.modes.tty >= 0 && tcgetpgrp(t.modes.tty) == getpgrp();
}

// The mode the terminal was found in, kept for every way out, and the program's two modes built
// from it; the run mode is set at once.
void TakeRunMode(Terminal& t) {
    if (t.modes.tty < 0 || tcgetattr(t.modes.tty, &t.modes.original_mode) != 0) {
        return;
    }
    t.modes.has_original_mode = true;
    t.modes.run_mode = t.modes.original_mode;
    t.modes.run_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    t.modes.run_mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    if (t.output.console_fd == STDOUT_FILENO) {
        // The renderer ends rows with CR LF itself; without the terminal's own output processing
        // a whole exchange passes through the terminal driver in one piece. Whatever else may
        // write to the terminal while standard output goes elsewhere (a pipe to tee, another
        // program's messages) brings LF alone, which needs it.
        t.modes.run_mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    }
    t.modes.run_mode.c_cc[VMIN] = 1;
    t.modes.run_mode.c_cc[VTIME] = 0;
    t.modes.key_mode = t.modes.run_mode;
    t.modes.key_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
    if (!OwnsTerminal(t)) {
        // Started in the background (`serwer-echo --port 7777 > log &`): a change of mode now
        // would stop it (SIGTTOU). The terminal stays the shell's, as after a stop, until the job
        // is in the foreground; the program takes it then.
        t.handler.given_back = 1;
        t.handler.screen_given_back = 1;
        return;
    }
    tcsetattr(t.modes.tty, TCSANOW, &t.modes.run_mode);
}

// At a stop: the screen's text and the restore behind it, as far as the terminal takes them
// before the deadline (the rest goes out after the continue), and the mode the terminal was found
// in. The log's pending rows stay pending.
void GiveTerminalBack(Terminal& t) {
    GiveBackScreen(t, WithinMs(kWriteBoundMs));
    if (t.modes.has_original_mode) {
        tcsetattr(t.modes.tty, TCSANOW, &t.modes.original_mode);
    }
    t.handler.given_back = 1;
}

// Takes the terminal again after a stop: the program's mode (key mode while a key is awaited),
// and the title and colour it had, behind what the screen has pending. Nothing to do while the
// job runs in the background, or once the program is ending.
void TakeTerminalBack(Terminal& t, WriteBound bound) {
    if (t.handler.ending || !OwnsTerminal(t)) {
        return;
    }
    if (t.modes.has_original_mode) {
        tcsetattr(t.modes.tty, TCSANOW,
                  t.handler.reading_keys ? &t.modes.key_mode : &t.modes.run_mode);
    }
    if (!t.handler.given_back) {
        return;
    }
    t.handler.given_back = 0;
    if (t.handler.screen_given_back) {
        t.handler.screen_given_back = 0;
        if (t.output.title_pushed) {
            QueueText(t.output.screen, t.output.console_fd, "\033[22;0t", 7, bound);
            QueueText(t.output.screen, t.output.console_fd, t.output.title_sequence,
                      t.output.title_length, bound);
        }
        if (t.output.attribute >= 0) {
            QueueText(t.output.screen, STDOUT_FILENO, t.output.colour_sequence,
                      t.output.colour_length, bound);
            t.handler.colour_dropped = 0;
        }
    }
    WritePending(t.output.screen, bound);
}

// Takes the terminal back if the program owns it again without having been told: a shell's `fg`
// sends no SIGCONT to a job that runs already. Checked only while the terminal is given back, so
// that nothing is spent on it while nothing changed.
void TakeTerminalBackIfGiven(Terminal& t) {
    if (t.handler.given_back) {
        TakeTerminalBack(t, {});
    }
}

// Puts the terminal back as it was found, and ends the log's last row. Once, whichever way out
// comes first (a hang-up, then the exit handler; a signal during the exit): the title is popped
// once. A terminal that is given back already, or that another process group owns, is left as it
// is. Each of the screen and the log is waited for only until its deadline. A service manager
// that was told the program is ready is told first that it stops.
void RestoreTerminal() {
    service_manager::NotifyStopping();
    Terminal& t = TheTerminal();
    t.handler.ending = 1;
    if (!t.handler.given_back && OwnsTerminal(t)) {
        GiveBackScreen(t, WithinMs(kWriteBoundMs));
        if (t.modes.has_original_mode) {
            tcsetattr(t.modes.tty, TCSANOW, &t.modes.original_mode);
        }
    } else {
        WritePendingGivenBack(t, WithinMs(kWriteBoundMs));
    }
    t.handler.given_back = 1;
    const WriteBound bound = WithinMs(kWriteBoundMs);
    char last_row[console_text::kLogRowBound];
    QueueText(t.output.log, STDOUT_FILENO, last_row,
              console_text::EndLogRow(t.output.log_row, last_row), bound);
    WritePending(t.output.log, bound);
}

}  // namespace terminal
