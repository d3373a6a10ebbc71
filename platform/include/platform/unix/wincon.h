// What platform/console_services.h includes on Linux in place of <windows.h>: the few Windows
// console names the server uses, with the Windows API's types and numbers, made on a Linux terminal
// by platform/unix/wincon.cpp. Namespace win holds these names only.
#pragma once

#include <cstdint>

namespace win {

using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = int;
using HANDLE = void*;

constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);

constexpr WORD FOREGROUND_GREEN = 0x2;
constexpr WORD FOREGROUND_INTENSITY = 0x8;

// Standard output's handle; a console handle only when standard output is a terminal.
HANDLE GetStdHandle(DWORD which);

// Sets the colour of all later text of both channels: foreground in the low four bits, background
// in the next four (blue, green, red, intensity). Fails when the handle is not a terminal.
BOOL SetConsoleTextAttribute(HANDLE console, WORD attribute);

// Sets the terminal's window title; the title from before comes back at exit.
BOOL SetConsoleTitleA(const char* title);

}  // namespace win

using namespace win;
