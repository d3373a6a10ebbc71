// Console services: the two output channels, colour, window title, key input and the clock.
//
// On Windows these are the real console (KERNEL32 and the C runtime's printf). On Linux the same
// names come from a layer of our own that makes a terminal behave like a Windows console:
// code page 852 text, an 80-column screen, console glyphs for control bytes, colour attributes.
#pragma once

#include "platform/windows_stdio_pin.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// On Windows a colour change first draws the text shown before it
// (platform/win/output_takeovers.cpp), so the colour changes exactly where the calls change it. The
// macro, defined only after <windows.h> has declared the real call, names the layer's takeover; the
// layer's files #undef it where they call the console's own.
extern "C" BOOL TakeOverSetConsoleTextAttribute(HANDLE console, WORD attribute);
#define SetConsoleTextAttribute(console, attribute) \
    TakeOverSetConsoleTextAttribute(console, attribute)
#else
#include "platform/unix/wincon.h"
#endif

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/code_page_852.h"

// Local time of day, taken from one reading of the clock.
struct ClockReading {
    char time_text[9];            // "HH:MM:SS" and a zero byte
    unsigned short milliseconds;  // 0-999, the milliseconds of that same second
};

// Formats like printf and shows the text on the console, never in standard output's stream or
// log, with the rest of what is pending: on Windows before the next colour change or wait; on
// Linux before the program next waits. Shows nothing when there is no console.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
int ConsolePrint(const char* format, ...);

// Gives the row that standard output's text writes next a label of the log's own, in the
// redirected log only: the text `label` (code page 852, no line end) goes into the row's first
// cells just before that text, as if written there, so the text's Backspaces and CR act on it as
// on the screen's prompt. Where the screen shows a prompt (which goes to the console alone), the
// log says so what the row holds. Nothing shows on the screen, nothing when standard output is the
// console, and a console line end that comes first drops the label. `label` must outlive the row.
void LabelLogRow(const char* label);

// The error number of a write through the C runtime that has just failed: errno, the same numbers
// on Linux and on Windows (28 a full disk). A pipe whose reader has gone is EPIPE (32) on both: the
// Windows C runtime leaves the system's errors for it (ERROR_NO_DATA, and ERROR_PIPE_NOT_CONNECTED
// under Wine) unmapped, as EINVAL.
inline int FailedWriteError() {
#ifdef _WIN32
    const unsigned long system_error = _doserrno;
    if (system_error == ERROR_BROKEN_PIPE || system_error == ERROR_NO_DATA ||
        system_error == ERROR_PIPE_NOT_CONNECTED) {
        return EPIPE;
    }
#endif
    return errno;
}

// The line the console shows, once per run, when a write to standard output (the log, when it is
// redirected) first fails: a pipe whose reader has gone, a full disk. `error` is the C runtime's
// error number (errno). Standard output gets nothing more after it, so the log ends there rather
// than going on with a hole. Writes at most `size` bytes, a zero byte included, like snprintf, in
// code page 852 like every other text of the program; returns the length of the whole line.
inline int FormatStandardOutputFailure(char* out, std::size_t size, int error) {
    return std::snprintf(
        out, size,
        "Zapis na standardowe wyj%ccie zako%cczony b%c%cdem nr [%d], dziennik przerwany\n",
        glyph::kSmallSAcute, glyph::kSmallNAcute, glyph::kSmallLStroke, glyph::kSmallEOgonek,
        error);
}

// Writes code page 852 text to a stream in the encoding of the terminal it reaches, for text that
// goes out before the console is set up (the help, the version, the option errors): the glyphs the
// console would show, the bytes below 0x80 (line ends, blanks, ASCII) as they are. On Linux in
// UTF-8; on Windows through the console's Unicode output when the stream is a console, whatever
// its code page, else UTF-8 with CR LF line ends. A failed write shows in the stream's error flag
// and errno.
void WriteCodePageText(std::FILE* stream, const char* text, std::size_t length);

// The same for UTF-8 text (the help, the version and the option errors, written as text): on
// Linux as it is; on Windows, when the stream is a console, each character as the glyph of its
// code page 852 byte (a character the code page lacks as '?'), drawn as WriteCodePageText draws;
// else as it is, with CR LF line ends.
void WriteUtf8Text(std::FILE* stream, const char* text, std::size_t length);

#ifdef _WIN32
// Whether the program's argument `index` (as argv counts them) is what Explorer starts a program
// with for a file dropped on it: an absolute path (a drive letter or a UNC name) of a file or
// folder that exists. Read from the wide command line, where a letter outside the ANSI code page
// is not yet a '?'.
bool IsDroppedPath(int index);
#endif

// Before waiting: puts everything both channels have shown so far where it goes (the screen, the
// redirected log), so that what the operator should see is there while the program blocks. Every
// call of the platform layer that can block (a key read; accept, recv, send and gethostbyaddr of
// the socket library) makes this step first; a new blocking call must make it too. Cheap when
// nothing is pending.
void BeforeWaiting();

// After waiting: what a blocking call of the platform layer brings (a client, a chunk, an echo the
// client already has, a host name) is about to reach the program, which has yet to show it. Every
// call that takes BeforeWaiting takes this step once it can wait no more: when its wait is over,
// just before it returns; a send before each try, which never waits, since a signal that comes
// once the system has taken the bytes is handled as the call returns, before any step after it.
// Never before a wait the call goes on with (an interrupted call tried again, a send waiting for
// room in the socket). From here until the program next waits, a signal that would end or stop
// the program acts only after the step before that wait (or before an end) has written what the
// program showed meanwhile: an exchange whose echo has gone back is in the log however soon after
// it the program is ended. On Windows the step takes back the console layer's output lock, which
// the control handler waits for (see platform/win/console.cpp).
//
// The signal rule, on Linux (every other file of the layer points here). The signals that end or
// stop the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP) and SIGCONT are blocked for the
// whole run, and let in by one wait alone (platform/unix/waiting.h), atomically with it: ppoll,
// with the mask the program started with. Every wait of the program is that one: for a client,
// for data, for room to send, for a key (and the rest of an escape sequence), for room to write
// the screen or the log; the sockets never block underneath. Only the name lookup, which cannot
// be polled, lets the signals in around itself. A handler therefore only ever interrupts a wait:
// BeforeWaiting's step is done, and it finds no sequence, character or row half made, while the
// kernel notes, cancels and orders the signals that come meanwhile. A wait that finds its
// descriptor ready at once lets no signal in (ppoll looks for one only when it finds nothing
// ready), so the wait also watches a signalfd of these signals and, when one is pending, makes a
// wait of no time, which lets it act; a stream whose receives never need to wait makes one every
// few tenths of a second. So a signal acts within a second whatever the program does. No write to
// the terminal, to standard output or to standard error ever holds a signal back, whatever they are
// and however the program was started: a try never blocks (a descriptor of the program's own,
// opened non-blocking; a socket with MSG_DONTWAIT; RWF_NOWAIT), and one that can take nothing now
// is waited for in the one wait; where no try can be made non-blocking (another user's named pipe
// or terminal, a named pipe without /proc), the blocking write is itself a wait, the signals let in
// around it (platform/unix/output_writes.cpp). The handlers' own writes (the restore at an end, the
// give-back at a stop, the take-back at the continue) wait for the output only until a deadline: at
// an end the terminal's mode always comes back, the colour reset, the row end and the title's pop
// only if the terminal takes them in time, and what a reader never took is lost; at a stop the
// log's pending rows stay pending and go out after the continue. SIGTTIN and SIGTTOU are not held
// back (platform/unix/signal_gate.cpp says why). So on Linux this step has nothing left to do: the
// wait has held the signals back again as it returned.
void AfterWaiting();

// Keys that the next key reads give first, before any key from the keyboard, as if typed there:
// the port given on the command line (its digits and Enter) reaches the port field so. Reading
// them needs no console. At most 15 bytes; a zero byte ends them.
void QueueKeys(const char* keys);

// One key: a character code 1-255, or a lead code 0 or 224 whose extended code the next call
// returns. Waits with no echo and no line editing; Ctrl+C reads as 3.
int ReadKey();

// The local time of day and its milliseconds.
ClockReading LocalClock();
