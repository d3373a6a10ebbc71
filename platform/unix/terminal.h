// The terminal's state, which every part of the Linux console layer shares, and the calls one part
// makes into another. The console is one per process, as on Windows: one Terminal, constant-
// initialised, so that a signal handler can read it at any moment from the process's start on,
// and the libc-only program needs no initialisation guard. Each group of calls below lives in the
// file its heading names.
#pragma once

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "platform/common/render.h"

namespace terminal {

// How long a write of an end, a stop or a continue waits at most for the screen to take it, and
// at an end for the log: a signal acts within a second whatever the output does.
constexpr int kWriteBoundMs = 400;

// The longest window title, in characters; a longer title is cut.
constexpr std::size_t kLongestTitle = 255;

// Output not yet written to one descriptor: bytes [start, length); [0, start) has gone out. The
// two are kept up to date at every wait of a write, where a signal's handler may write on.
struct PendingOutput {
    int fd = -1;
    std::size_t start = 0;
    std::size_t length = 0;
    char bytes[64 * 1024]{};
};

// How a write to standard output or standard error is made (output_writes.cpp), so that none
// ever holds a signal back: a try that never blocks, or a blocking write that is itself a wait.
enum class WriteWay {
    kAsItIs,         // a file, or a terminal or pipe that failed: its writes never wait on a reader
    kSocket,         // send with MSG_DONTWAIT
    kOwnDescriptor,  // a descriptor of the program's own, non-blocking
    kNoWait,         // pwritev2 with RWF_NOWAIT, on the descriptor itself
    kWaitInWrite,    // a blocking write, with the end and stop signals let in around it
};

// What the writes to standard output or standard error go through.
struct OutputChannel {
    int fd = -1;  // the descriptor written: the standard one itself, or the program's own
    WriteWay way = WriteWay::kAsItIs;
    bool pipe = false;  // a pipe: its blocking writes go in pieces of PIPE_BUF, all or nothing
};

// How long a write may wait for its descriptor to take the bytes: without end, in the one wait,
// where the signals act (a wait of the program's flow), or until a deadline of the monotonic
// clock with the signals as they are (the writes of an end, a stop or a continue).
struct WriteBound {
    long long deadline_ms = -1;  // -1: no deadline
};

// What a signal's handler may read or change at any moment (signal_gate.cpp,
// terminal_ownership.cpp): flags that the flow and the handlers both change, each a volatile
// sig_atomic_t, and the hand-overs, lock-free atomics. The output and the modes below are the
// handlers' only while the flow has handed them over, for a wait (the signal rule in
// platform/console_services.h); the flow reads them anew once it has taken them back.
struct HandlerState {
    // The flow waits: the output and the modes are the handlers' (signal_gate.cpp's WaitFor).
    std::atomic<bool> handed_over{false};
    // The handlers are installed: the terminal's descriptor, set before, is theirs to read.
    std::atomic<bool> installed{false};
    volatile sig_atomic_t reading_keys = 0;  // the terminal is in key mode
    // The terminal has the mode, colours and title it was found with: given back at a stop, until
    // the program takes it again, and for good once restoring for the exit has begun.
    volatile sig_atomic_t given_back = 0;
    // The colour reset, the row end and the title's pop are queued behind the screen's text (they
    // go out when the terminal takes them): taking the terminal back sends colour and title again.
    volatile sig_atomic_t screen_given_back = 0;
    volatile sig_atomic_t ending = 0;  // restored for the exit: never taken again
    // A stop is under way (SIGTSTP's handler), and a SIGCONT has come since it began: that stop
    // is cancelled, as the kernel cancels a stop still pending.
    volatile sig_atomic_t stopping = 0;
    volatile sig_atomic_t continued_while_stopping = 0;
    // The terminal's colours were put back after output shown from the background: the colour
    // is sent again before the next text, even where it is the one last set.
    volatile sig_atomic_t colour_dropped = 0;
    // The error number of the first write to standard output that failed (a pipe whose reader
    // has gone, a full disk), 0 while none has. Nothing more is written to it after that.
    volatile sig_atomic_t stdout_error = 0;
};

// The terminal's modes: the one it was found in and the program's two.
struct Modes {
    int tty = -1;  // the controlling terminal, /dev/tty: keys and modes
    bool has_original_mode = false;
    termios original_mode{};
    termios run_mode{};  // no echo, no flow control, keys queue unprocessed, signals on
    termios key_mode{};  // the same with no signals: Ctrl+C is a key
};

// What the console shows and where it goes.
struct Output {
    bool stdout_is_terminal = false;
    bool shows_colour = true;  // false under NO_COLOR or on a dumb terminal
    bool shows_title = true;   // false on a dumb terminal
    // Where ConsolePrint's text goes: standard output when it is the controlling terminal, else
    // the tty; -1 without a terminal.
    int console_fd = -1;
    console_text::ColumnModel stdout_column;  // the screen's cursor when stdout is a terminal
    console_text::ColumnModel
        tty_column;                // the console's cursor when it is the tty, not standard output
    console_text::LogRow log_row;  // the row redirected stdout is being given
    const char* log_label = nullptr;    // for the row stdout's text writes next (LabelLogRow)
    std::FILE* taken_stdout = nullptr;  // the stream of our own stdout became, once it has
    int attribute = -1;                 // the colour last sent, -1 before any
    char colour_sequence[32]{};         // and its sequence, to send again after a stop
    std::size_t colour_length = 0;
    bool title_pushed = false;
    // The title's sequence, without the push: "ESC ] 0 ;", a glyph per character, BEL (the room
    // WriteGlyph needs after the last glyph holds the BEL).
    char title_sequence[4 + kLongestTitle * console_text::kGlyphBound + 1]{};
    std::size_t title_length = 0;
    PendingOutput screen;  // for the terminal: console_fd, or stdout when it is another terminal
    PendingOutput log;     // finished rows of redirected stdout
    bool stdout_error_shown = false;  // the line of the failed write is on the console
    OutputChannel stdout_channel;
    OutputChannel stderr_channel;
    bool stderr_channel_open = false;
};

// The keys not yet read.
struct Keys {
    int held_key = -1;
    // Keys given before any is typed (the port from the command line), read first, without the
    // terminal.
    char given_keys[16]{};
    std::size_t given_count = 0;
    std::size_t given_next = 0;
    unsigned char pending_keys[64]{};
    std::size_t pending_count = 0;
};

// The one wait (signal_gate.cpp; the rule is in platform/console_services.h): the end and stop
// signals held back but in the waits, the mask that lets them in, and when they last acted.
struct Waiting {
    bool ready = false;  // the signals are held back, and the handlers installed
    sigset_t signals{};
    sigset_t open_mask{};
    // The waits' mask: the open one with Ctrl+Z's SIGTSTP still held back, where the signalfd
    // tells a pending stop (stops_wait_pending); the flow takes the stop itself after the wait.
    sigset_t wait_mask{};
    bool stops_wait_pending = false;
    int pending_signal = -1;  // a signalfd of `signals`: ready while one of them is pending
    // When a wait last surely let the signals act (one that found nothing ready), on the
    // monotonic clock.
    long long last_let_in_ns = 0;
};
static_assert(std::atomic<bool>::is_always_lock_free, "a handler may share only lock-free atomics");

struct Terminal {
    bool started = false;
    HandlerState handler;
    Modes modes;
    Output output;
    Keys keys;
    Waiting waiting;
};

inline console_text::ColumnModel& ConsoleColumn(Terminal& t) {
    return t.output.console_fd == STDOUT_FILENO ? t.output.stdout_column : t.output.tty_column;
}

// The one terminal. Constant-initialised, which the compiler holds it to: a signal handler may
// read it at any moment, before the first call of the layer too, and no guard is taken.
inline Terminal& TheTerminal() {
    static constinit Terminal the_terminal;
    return the_terminal;
}

// terminal_start.cpp: starts the terminal at the first call of the console layer; once.
void StartTerminal();

// signal_gate.cpp: the one wait (waiting.h), where alone the end and stop signals act, and their
// handlers.
void LetPendingSignalsAct(Terminal& t);
void InstallSignalHandlers(Terminal& t);
void StopWatchingSignals(Terminal& t);

// terminal_ownership.cpp: who owns the terminal; the program's modes, the terminal given back at
// a stop and taken back after it, and restored at the end. Safe in a signal handler.
bool OwnsTerminal(const Terminal& t);
void TakeRunMode(Terminal& t);
void GiveTerminalBack(Terminal& t);
void TakeTerminalBack(Terminal& t, WriteBound bound);
void TakeTerminalBackIfGiven(Terminal& t);
void RestoreTerminal();

// output_writes.cpp: the writes to the terminal, standard output and standard error, each a wait
// when the descriptor takes nothing now; safe in a signal handler with a deadline.
void OpenStandardOutputChannel(Terminal& t);
WriteBound WithinMs(int milliseconds);
bool WriteAll(int fd, const char* bytes, std::size_t n, WriteBound bound = {});
bool WritePending(PendingOutput& p, WriteBound bound = {});
inline bool HasPending(const PendingOutput& p) {
    return p.length > p.start;
}

// pending_output.cpp: the pending output and its two sinks, the screen and the redirected log.
bool QueueText(PendingOutput& p, int fd, const char* text, std::size_t n, WriteBound bound = {});
void ShowOnConsole(Terminal& t, const char* bytes, std::size_t n);
void TakeStandardOutput(Terminal& t);
void LabelLogRow(Terminal& t, const char* label);
// A client's text, for standard output: shown as its other text on the terminal, its rows marked
// in the log.
void ShowClientText(Terminal& t, const char* bytes, std::size_t n);

// key_reading.cpp: one key from the terminal, the ESC wait included.
int ReadTerminalKey(Terminal& t);

}  // namespace terminal
