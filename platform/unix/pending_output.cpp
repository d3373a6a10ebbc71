// The pending output and its two sinks. What both channels show is rendered into a buffer per
// descriptor and written at the next wait: the screen (the console's descriptor, or standard
// output when it is a terminal) gets the terminal form of the console's bytes; a redirected
// standard output, the log, gets the rows the console would show, as UTF-8 lines, a client's rows
// marked. Standard output reaches the pipeline through a stream of our own (fopencookie); the first
// failed write of it gets one line on the console. The server writes its own rows with printf and
// a client's text only with fwrite (the exchange's echo, net/endpoint.cpp), which the layer takes
// over (output_takeovers.cpp) to tell the two apart in the log.
#include "platform/unix/pending_output.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/console_services.h"
#include "platform/unix/terminal.h"

namespace terminal {
namespace {

// Makes room for `room` more bytes to `fd`, writing out what is pending when it must; nullptr
// when the deadline passes first.
char* ReservePending(PendingOutput& p, int fd, std::size_t room, WriteBound bound = {}) {
    if ((fd != p.fd && HasPending(p)) || sizeof p.bytes - p.length < room) {
        WritePending(p, bound);
        if (HasPending(p)) {
            return nullptr;
        }
    }
    if (!HasPending(p)) {
        p.start = p.length = 0;
    }
    p.fd = fd;
    return p.bytes + p.length;
}

// Counts bytes just placed after the pending ones.
void CommitPending(PendingOutput& p, std::size_t n) {
    p.length += n;
}

void ShowOnTerminal(Terminal& t, int fd, console_text::ColumnModel& column, const char* bytes,
                    std::size_t n) {
    constexpr std::size_t kPiece = 1024;
    while (n > 0) {
        const std::size_t piece = n < kPiece ? n : kPiece;
        char* out = ReservePending(t.output.screen, fd, piece * console_text::kRenderBound);
        CommitPending(t.output.screen, console_text::RenderBytes(column, bytes, piece, out));
        bytes += piece;
        n -= piece;
    }
}

// Redirected standard output: the rows its text finishes, as the log's lines, a client's marked;
// a label the row is owed goes before them.
void AddToLog(Terminal& t, const char* bytes, std::size_t n, bool client) {
    if (const char* label = t.output.log_label) {
        t.output.log_label = nullptr;
        AddToLog(t, label, std::strlen(label), false);
    }
    constexpr std::size_t kPiece = 1024;
    while (n > 0) {
        const std::size_t piece = n < kPiece ? n : kPiece;
        char* out =
            ReservePending(t.output.log, STDOUT_FILENO,
                           console_text::kLogRowBound + piece * console_text::kLogRenderBound);
        CommitPending(t.output.log,
                      client
                          ? console_text::RenderClientLogBytes(t.output.log_row, bytes, piece, out)
                          : console_text::RenderLogBytes(t.output.log_row, bytes, piece, out));
        bytes += piece;
        n -= piece;
    }
}

// On a console both channels move one cursor, so a line end written to the console also ends the
// row standard output was writing: the port field's digits, ended by a carriage return through
// stdout and the line end through the console, keep their own line in the log.
void EndLogRowWithConsoleLine(Terminal& t) {
    t.output.log_label = nullptr;  // a label only for the text of the row just ended
    if (t.output.log_row.length > 0) {
        char* out = ReservePending(t.output.log, STDOUT_FILENO, console_text::kLogRowBound);
        CommitPending(t.output.log, console_text::EndLogRow(t.output.log_row, out));
    }
}

ssize_t WriteStandardOutput(void* /*cookie*/, const char* bytes, std::size_t n) {
    Terminal& t = TheTerminal();
    ShowOnTerminal(t, STDOUT_FILENO, t.output.stdout_column, bytes, n);
    return static_cast<ssize_t>(n);
}

ssize_t WriteLog(void* /*cookie*/, const char* bytes, std::size_t n) {
    Terminal& t = TheTerminal();
    AddToLog(t, bytes, n, false);
    return static_cast<ssize_t>(n);
}

// The first failed write to standard output gets one line on the console, on a row of its own,
// once it is known; when standard output is the console itself, there is nowhere to show it.
void ShowStandardOutputFailure(Terminal& t) {
    if (t.handler.stdout_error == 0 || t.output.stdout_error_shown) {
        return;
    }
    t.output.stdout_error_shown = true;
    if (t.output.console_fd < 0 || t.output.console_fd == STDOUT_FILENO) {
        return;
    }
    console_text::ColumnModel& column = ConsoleColumn(t);
    char line[160];
    std::size_t length = 0;
    if (column.column != 0) {
        line[length++] = '\n';
    }
    const int formatted = FormatStandardOutputFailure(line + length, sizeof line - length,
                                                      static_cast<int>(t.handler.stdout_error));
    if (formatted > 0) {
        length += static_cast<std::size_t>(formatted) < sizeof line - length
                      ? static_cast<std::size_t>(formatted)
                      : sizeof line - length - 1;
    }
    ShowOnTerminal(t, t.output.console_fd, column, line, length);
    WritePending(t.output.screen);
}

}  // namespace

// Whether the text is queued: a deadline may pass before there is room.
bool QueueText(PendingOutput& p, int fd, const char* text, std::size_t n, WriteBound bound) {
    char* room = ReservePending(p, fd, n, bound);
    if (room == nullptr) {
        return false;
    }
    std::memcpy(room, text, n);
    CommitPending(p, n);
    return true;
}

void ShowOnConsole(Terminal& t, const char* bytes, std::size_t n) {
    const bool line_end = n == 1 ? bytes[0] == '\n' : std::memchr(bytes, '\n', n) != nullptr;
    if (!t.output.stdout_is_terminal && line_end) {
        std::fflush(stdout);  // the log's row as far as stdout has written it
        EndLogRowWithConsoleLine(t);
    }
    if (t.output.console_fd >= 0) {
        ShowOnTerminal(t, t.output.console_fd, ConsoleColumn(t), bytes, n);
    }
}

// Standard output becomes a stream of our own, with no buffer: on the terminal its text joins the
// pending output at once, in order with the other channel's; in a log its rows join the log's
// pending output at once, where a signal that ends the program (SIGTERM right after an echo) still
// finds them and writes them out. Either is written at the next wait.
void TakeStandardOutput(Terminal& t) {
    cookie_io_functions_t functions{};
    functions.write = t.output.stdout_is_terminal ? WriteStandardOutput : WriteLog;
    if (FILE* stream = fopencookie(nullptr, "w", functions)) {
        std::fflush(stdout);
        setvbuf(stream, nullptr, _IONBF, 0);
        stdout = stream;
        t.output.taken_stdout = stream;
    }
}

void ShowClientText(Terminal& t, const char* bytes, std::size_t n) {
    if (t.output.stdout_is_terminal) {
        ShowOnTerminal(t, STDOUT_FILENO, t.output.stdout_column, bytes, n);
    } else {
        AddToLog(t, bytes, n, true);
    }
}

void LabelLogRow(Terminal& t, const char* label) {
    if (!t.output.stdout_is_terminal) {
        t.output.log_label = label;
    }
}

void FlushConsoleOutput() {
    Terminal& t = TheTerminal();
    if (!t.started) {
        return;
    }
    TakeTerminalBackIfGiven(t);
    std::fflush(stdout);
    // The log first: a pipe that shows it on this same terminal (| tee) then tends to keep the
    // order in which the two channels were written.
    WritePending(t.output.log);
    if (t.handler.given_back && t.output.attribute >= 0 && HasPending(t.output.screen)) {
        // In the background the shell's colours come back in the same write as the text, so that
        // nothing the shell writes meanwhile can land in the program's colour.
        QueueText(t.output.screen, STDOUT_FILENO, "\033[0m", 4);
        t.handler.colour_dropped = 1;
    }
    WritePending(t.output.screen);
    ShowStandardOutputFailure(t);
}

}  // namespace terminal
