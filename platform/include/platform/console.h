// Console services: the two output channels, colour, window title, key input and the clock.
//
// On Windows these are the real console (KERNEL32 and the C runtime's printf). On Linux the same
// names come from a layer of our own that makes a terminal behave like a Windows console:
// code page 852 text, an 80-column screen, console glyphs for control bytes, colour attributes.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "platform/unix/wincon.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Local time of day, taken from one reading of the clock.
struct ClockReading {
    char time_text[9];            // "HH:MM:SS" and a zero byte
    unsigned short milliseconds;  // 0-999, the milliseconds of that same second
};

// Formats like printf and writes the text at once to the console device, never to standard
// output. Shows nothing when there is no console.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
int ConsolePrint(const char* format, ...);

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
    constexpr int kSmallSAcute = 0x98;  // code page 852: ś, ń, ł, ę
    constexpr int kSmallNAcute = 0xE4;
    constexpr int kSmallLStroke = 0x88;
    constexpr int kSmallEOgonek = 0xA9;
    return std::snprintf(
        out, size,
        "Zapis na standardowe wyj%ccie zako%cczony b%c%cdem nr [%d], dziennik przerwany\n",
        kSmallSAcute, kSmallNAcute, kSmallLStroke, kSmallEOgonek, error);
}

// One key: a character code 1-255, or a lead code 0 or 224 whose extended code the next call
// returns. Waits with no echo and no line editing; Ctrl+C reads as 3.
int ReadKey();

// The local time of day and its milliseconds.
ClockReading LocalClock();
