// The terminal's state, which every part of the Linux console layer shares, and the calls one part
// makes into another. The console is one per process, as on Windows: one Terminal, constant-
// initialised, so that a signal handler can read it at any moment from the process's start on,
// and the libc-only program needs no initialisation guard. Each group of calls below lives in the
// file its heading names.
#pragma once

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "platform/common/render.h"

namespace terminal {

// The longest window title, in characters; a longer title is cut.
constexpr std::size_t kLongestTitle = 255;

// Output not yet written to one descriptor: bytes [0, length).
struct PendingOutput {
    int fd = -1;
    std::size_t length = 0;
    char bytes[64 * 1024]{};
};

struct Terminal {
    bool started = false;
    int tty = -1;  // the controlling terminal, /dev/tty: keys and modes
    bool stdout_is_terminal = false;
    bool shows_colour = true;  // false under NO_COLOR or on a dumb terminal
    bool shows_title = true;   // false on a dumb terminal
    // Where ConsolePrint's text goes: standard output when it is the controlling terminal, else
    // the tty; -1 without a terminal.
    int console_fd = -1;
    bool has_original_mode = false;
    termios original_mode{};
    termios run_mode{};  // no echo, no flow control, keys queue unprocessed, signals on
    termios key_mode{};  // the same with no signals: Ctrl+C is a key
    console_text::ColumnModel stdout_column;  // the screen's cursor when stdout is a terminal
    console_text::ColumnModel
        tty_column;                // the console's cursor when it is the tty, not standard output
    console_text::LogRow log_row;  // the row redirected stdout is being given
    int attribute = -1;            // the colour last sent, -1 before any
    char colour_sequence[32]{};    // and its sequence, to send again after a stop
    std::size_t colour_length = 0;
    bool title_pushed = false;
    // The title's sequence, without the push: "ESC ] 0 ;", a glyph per character, BEL (the room
    // WriteGlyph needs after the last glyph holds the BEL).
    char title_sequence[4 + kLongestTitle * console_text::kGlyphBound + 1]{};
    std::size_t title_length = 0;
    volatile sig_atomic_t reading_keys = 0;  // the terminal is in key mode
    // The terminal has the mode, colours and title it was found with: given back at a stop, until
    // the program takes it again, and for good once restoring for the exit has begun.
    volatile sig_atomic_t given_back = 0;
    volatile sig_atomic_t ending = 0;  // restored for the exit: never taken again
    // The terminal's colours were put back after output shown from the background: the colour
    // is sent again before the next text, even where it is the one last set.
    volatile sig_atomic_t colour_dropped = 0;
    int held_key = -1;
    // Keys given before any is typed (the port from the command line), read first, without the
    // terminal.
    char given_keys[16]{};
    std::size_t given_count = 0;
    std::size_t given_next = 0;
    unsigned char pending_keys[64]{};
    std::size_t pending_count = 0;
    PendingOutput screen;  // for the terminal: console_fd, or stdout when it is another terminal
    PendingOutput log;     // finished rows of redirected stdout
    // The error number of the first write to standard output that failed (a pipe whose reader
    // has gone, a full disk), 0 while none has. Nothing more is written to it after that.
    volatile sig_atomic_t stdout_error = 0;
    bool stdout_error_shown = false;  // its line is on the console
    // How deep the program is in changing what the handlers share (job_control.cpp's rule): a
    // handler that comes meanwhile only notes its signal, one bit per signal number, and the
    // outermost HoldHandlers's LetHandlersRun raises the noted signals again.
    volatile sig_atomic_t handlers_held = 0;
    std::atomic<unsigned> noted_signals{0};
    // One of those holds is the one a blocking call's return took (AfterWaiting), kept until the
    // program next waits. Only the program's flow reads and changes it.
    bool held_until_wait = false;
};

static_assert(std::atomic<unsigned>::is_always_lock_free, "a handler notes its signal lock-free");

inline console_text::ColumnModel& ConsoleColumn(Terminal& t) {
    return t.console_fd == STDOUT_FILENO ? t.stdout_column : t.tty_column;
}

// The one terminal. Constant-initialised, which the compiler holds it to: a signal handler may
// read it at any moment, before the first call of the layer too, and no guard is taken.
inline Terminal& TheTerminal() {
    static constinit Terminal the_terminal;
    return the_terminal;
}

// terminal_start.cpp: starts the terminal at the first call of the console layer; once.
void StartTerminal();

// job_control.cpp: modes, signals and job control; every call here is async-signal-safe.
void HoldHandlers(Terminal& t);
void LetHandlersRun(Terminal& t);
void HoldHandlersUntilNextWait(Terminal& t);
void EndHoldUntilNextWait(Terminal& t);
void WriteAll(int fd, const char* bytes, std::size_t n);
void WriteText(int fd, const char* text);
bool WritePending(PendingOutput& p);
void RestoreTerminal();
void TakeTerminalBackIfGiven(Terminal& t);
sigset_t TerminalSignals();
void TakeRunMode(Terminal& t);
void InstallSignalHandlers(Terminal& t);

// pending_output.cpp: the pending output and its two sinks, the screen and the redirected log.
void QueueText(PendingOutput& p, int fd, const char* text, std::size_t n);
void ShowOnConsole(Terminal& t, const char* bytes, std::size_t n);
void TakeStandardOutput(Terminal& t);

// key_reading.cpp: one key from the terminal, the ESC wait included.
int ReadTerminalKey(Terminal& t);

}  // namespace terminal
