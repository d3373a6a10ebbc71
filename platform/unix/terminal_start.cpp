// The console on a Linux terminal, and its start at the layer's first call, in named steps: the
// terminal's conventions, the terminal and its mode, the ways out that restore it, standard
// output. The rest has a file each: terminal.h (state), pending_output, signal_gate,
// terminal_ownership, output_writes, key_reading, wincon (the interface's calls).
#include "platform/unix/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/unix/pending_output.h"

namespace terminal {
namespace {

// NO_COLOR with a value asks for no colour (by its convention an empty NO_COLOR asks for nothing);
// a dumb terminal understands no escape sequence at all.
void ReadTerminalConventions(Terminal& t) {
    const char* no_colour = std::getenv("NO_COLOR");
    const char* terminal_type = std::getenv("TERM");
    const bool dumb = terminal_type != nullptr && std::strcmp(terminal_type, "dumb") == 0;
    t.output.shows_colour = !dumb && (no_colour == nullptr || no_colour[0] == '\0');
    t.output.shows_title = !dumb;
}

// Whether standard output is this process's controlling terminal, the one /dev/tty opens.
bool IsControllingTerminal(int fd) {
    const pid_t session = tcgetsid(fd);
    return session != -1 && session == getsid(0);
}

// Opens the controlling terminal and chooses where the console's text goes: standard output when
// it is that terminal, else the terminal itself.
void OpenTerminal(Terminal& t) {
    // Non-blocking: a key read waits in poll, and a write to the terminal waits for room the same
    // way, where a signal acts (output_writes.cpp).
    t.modes.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    t.output.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
    if (t.modes.tty >= 0) {
        t.output.console_fd = (t.output.stdout_is_terminal && IsControllingTerminal(STDOUT_FILENO))
                                  ? STDOUT_FILENO
                                  : t.modes.tty;
    }
}

void RestoreAtExit() {
    Terminal& t = TheTerminal();
    // A wait like any other, where a signal acts; a log that fails only now still gets its line
    // on the console.
    FlushConsoleOutput();
    RestoreTerminal();  // waits for the terminal and the log only until its deadlines
    // A signal that came meanwhile finds the terminal restored and only ends the process.
    LetPendingSignalsAct(t);
    // No wait comes after this: its descriptor goes back for what runs at exit after it (a
    // sanitizer's leak check needs one where the program was given but a few).
    StopWatchingSignals(t);
}

}  // namespace

void StartTerminal() {
    Terminal& t = TheTerminal();
    if (t.started) {
        return;
    }
    t.started = true;
    ReadTerminalConventions(t);
    OpenTerminal(t);
    OpenStandardOutputChannel(t);
    // The mode, colours and title come back at exit, when a signal ends the process, and while
    // job control (Ctrl+Z) has it stopped: the handlers are there, and the signals held back for
    // the first wait, before anything is changed.
    std::atexit(RestoreAtExit);
    InstallSignalHandlers(t);
    // Echo and flow control off for the whole run: keys typed while the server is busy wait
    // unseen for the next key read, and Ctrl+S cannot hold the service.
    TakeRunMode(t);
    // Both channels go through one renderer, so the screen shows code page 852 text on an
    // 80-column console whatever bytes a message or a client brings. Standard output is a
    // terminal stream of our own when it is a terminal, else a log of the rows the console would
    // show, as UTF-8 lines with no control byte but LF. What either channel shows reaches the
    // terminal (and the log its finished rows) in one write before the program next waits, so a
    // whole exchange costs one write however many calls drew it.
    TakeStandardOutput(t);
}

}  // namespace terminal
