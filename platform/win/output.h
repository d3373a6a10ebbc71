// The console's output on Windows, drawn by the layer as the Linux side draws its terminal: what
// printf writes to standard output and what ConsolePrint writes go through one renderer, the
// 80-column model of platform/common/render.h.
//
// On the console each row gets its line end where an 80-column console would wrap, whatever the
// console's width (its own wrapping at the last column is off while the program runs), and each
// code page 852 byte goes out as its Unicode glyph (WriteConsoleW), so the letters are right in
// any code page. A redirected standard output gets the rows the console would show, as UTF-8
// lines ending in CR LF, with no control byte but the line ends, a client's rows marked. Text waits
// in the layer only until the next colour change (the screen) or the next wait (the screen and the
// log).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "platform/console_services.h"

namespace console_output {

// Takes the console's screen (CONOUT$, or INVALID_HANDLE_VALUE without one) and standard output
// for the layer; once, before the program's first output.
void StartOutput(HANDLE screen);

// Standard output's text: what printf writes to stdout, the server's own.
void ShowStandardOutput(const char* bytes, std::size_t n);

// A client's text, which the exchange writes to stdout with fwrite: on the console like the rest of
// standard output's text; in the log, every row that holds it begins with the client's mark.
void ShowClientText(const char* bytes, std::size_t n);

// ConsolePrint's text: the console only, never the log.
void ShowOnConsole(const char* bytes, std::size_t n);

// The label of the log's next row of standard output's text (LabelLogRow, platform/console.h).
void LabelLogRow(const char* label);

// Formats like printf and hands the text to one of the two above (`show`); returns the length of
// the text, or a negative number when the format fails. Long texts are formatted on the heap.
int ShowFormatted(void (*show)(const char*, std::size_t), const char* format, va_list arguments);

// Draws the text the screen is still owed, so that a colour change that follows applies to the
// text after it only.
void DrawPendingText();

// Puts everything shown so far where it goes: the screen drawn, the log's finished rows written
// to the file. A failed write of the log gets its line on the console, once.
void WriteOutPending();

// Ends the log's open row and writes out everything, for the program's end; the caller holds the
// output's lock (below), or has it held for it.
void WriteOutForExit();

// The output's lock. The main flow holds it while it draws and lets it go only around a wait,
// once everything shown is written out; each entry above that draws takes it back when a wait let
// it go. The console's control handler, on a thread of its own, takes it before it writes out what
// is pending, so that it never writes in the middle of a draw and the rows keep the main flow's
// order.

// For the main flow: takes the lock, unless it holds it already.
void HoldOutput();
// For the main flow, before a wait: lets the lock go; everything shown is written out first.
void LetOutputGo();
// For the control handler: takes the lock within about `wait_ms` milliseconds and keeps it, for
// the process is about to end; false when the main flow held it all that time (a stalled write).
bool TakeOutputForEnd(DWORD wait_ms);

// Code page 852 text for a stream outside the console's log (the help, the option errors, the
// line for a missing console): on a console its glyphs, through WriteConsoleW; otherwise UTF-8
// with CR LF line ends. A failed write shows in the stream's error flag and errno.
void WriteCodePageTextTo(std::FILE* stream, const char* text, std::size_t length);

// UTF-8 text for such a stream: on a console each character as its code page 852 glyph, drawn as
// above; otherwise as it is, with CR LF line ends.
void WriteUtf8TextTo(std::FILE* stream, const char* text, std::size_t length);

}  // namespace console_output
