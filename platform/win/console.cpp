// The console on Windows: the console device for ConsolePrint and its input events for ReadKey.
//
// Client bytes reach the console through standard output as they are. A console whose
// virtual-terminal processing is on (set in the registry, or left on by a shell that started the
// program) would take a client's ESC as the start of a sequence: a new title, a cleared screen,
// forged coloured lines. So before main the layer turns that processing off on the console's
// output, keeping the other mode bits, and gives the console its mode back at exit: at a normal
// exit, and when Ctrl+C, Ctrl+Break or closing the window ends the program. A key read sets the
// console's input mode to 0 while it waits and puts it back after; when Ctrl+Break or closing
// the window ends the program during the wait, the input mode goes back too, so that whatever
// runs next in that console has its echo and line editing. The console control handler that
// does this passes every event on, so the console's default handling still ends the program.
//
// Standard output is left to the C runtime. On a console its stream has no buffer, so each call's
// text is written before the call returns (a byte at a time by mingw-w64's printf, which formats
// into the runtime's stream; at once by MSVC's); redirected, it is buffered 4096 bytes. The colour
// set on the console and the text of both channels therefore keep their order. A write of that
// buffer that fails (a pipe whose reader has gone, a full disk) sets the stream's error flag and
// errno; the layer looks at the flag whenever the program comes to it (each console line, each
// key read, the exit) and the first time it finds it set shows one line on the console. Standard
// output then goes to NUL: the log ends with what was written, as on Linux.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/key_codes.h"

namespace {

constexpr unsigned char kEscape = 27;

// An output handle whose mode the layer changed, and the mode it had before.
struct SavedOutputMode {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
};

struct Console {
    bool output_tried = false;
    HANDLE output = INVALID_HANDLE_VALUE;  // CONOUT$, for ConsolePrint
    bool input_tried = false;
    HANDLE input = INVALID_HANDLE_VALUE;  // CONIN$, for ReadKey
    int held_key = -1;                    // the extended code after a lead code
    char given_keys[16] = {};             // keys given before any is typed (QueueKeys)
    int given_count = 0;
    int given_next = 0;
    SavedOutputMode saved_modes[2];  // CONOUT$, then standard output, in the order changed
    int saved_count = 0;
    bool stdout_failure_shown = false;  // the line of a failed write to standard output
    bool handler_added = false;
    // The input mode a key read found, while the read has it at 0; set before the change and
    // cleared after the mode is back, so that the control handler's thread restores it only then.
    DWORD saved_input_mode = 0;
    volatile LONG input_mode_changed = 0;
};

// The console is one per process; these services keep its two handles, the held key and the
// output modes to give back.
Console& TheConsole() {
    static Console console;
    return console;
}

HANDLE OpenConsoleDevice(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// Turns off the virtual-terminal processing of one console output handle and keeps the mode it
// had; nothing for a handle that is no console or has the processing off already.
void TurnOffTerminalSequences(Console& console, HANDLE handle) {
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode) ||
        (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
        return;
    }
    if (SetConsoleMode(handle, mode & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING))) {
        console.saved_modes[console.saved_count++] = {handle, mode};
    }
}

// Puts the modes back, the last change first: when CONOUT$ and standard output are the same
// screen buffer, the mode it had before the first change is the one left.
void RestoreOutputModes() {
    Console& console = TheConsole();
    while (console.saved_count > 0) {
        const SavedOutputMode& saved = console.saved_modes[--console.saved_count];
        SetConsoleMode(saved.handle, saved.mode);
    }
}

// Puts back the input mode a key read found, if a read has it changed.
void RestoreInputMode() {
    Console& console = TheConsole();
    if (InterlockedCompareExchange(&console.input_mode_changed, 0, 0) != 0) {
        SetConsoleMode(console.input, console.saved_input_mode);
    }
}

// Ctrl+C, Ctrl+Break, Close: the modes go back, then the event goes on to the console's default
// handling, which ends the program. (During a key read Ctrl+C is a key and raises no event;
// Ctrl+Break and Close still do.)
BOOL WINAPI RestoreModesBeforeDefaultHandling(DWORD /*event*/) {
    RestoreInputMode();
    RestoreOutputModes();
    return FALSE;
}

void AddControlHandler(Console& console) {
    if (!console.handler_added) {
        console.handler_added = SetConsoleCtrlHandler(RestoreModesBeforeDefaultHandling, TRUE) != 0;
    }
}

void CheckStandardOutputAtExit();

// Opens CONOUT$ for ConsolePrint and turns off the processing; once.
void StartConsoleOutput() {
    Console& console = TheConsole();
    if (console.output_tried) {
        return;
    }
    console.output_tried = true;
    console.output = OpenConsoleDevice("CONOUT$");
    TurnOffTerminalSequences(console, console.output);
    TurnOffTerminalSequences(console, GetStdHandle(STD_OUTPUT_HANDLE));
    if (console.saved_count > 0) {
        std::atexit(RestoreOutputModes);
        AddControlHandler(console);
    }
    std::atexit(CheckStandardOutputAtExit);
}

// Runs before main, so that no byte reaches the console while its processing is on.
struct ConsoleStart {
    ConsoleStart() {
        StartConsoleOutput();
    }
} const console_start;

void WriteToConsole(HANDLE console, const char* bytes, int n) {
    DWORD mode = 0;
    const bool is_console = GetConsoleMode(console, &mode) != 0;
    while (n > 0) {
        DWORD written = 0;
        const BOOL ok =
            is_console ? WriteConsoleA(console, bytes, static_cast<DWORD>(n), &written, nullptr)
                       : WriteFile(console, bytes, static_cast<DWORD>(n), &written, nullptr);
        if (!ok || written == 0) {
            return;  // the console has gone: nothing more can be shown
        }
        bytes += written;
        n -= static_cast<int>(written);
    }
}

// The first failed write to standard output: one line on the console, on a row of its own, and
// nothing more to standard output. errno still holds the failure's number: between the C
// runtime's failed write and the program's next call into this layer there are only Winsock and
// console calls, which leave errno alone.
void CheckStandardOutput() {
    Console& console = TheConsole();
    if (console.stdout_failure_shown || !std::ferror(stdout)) {
        return;
    }
    const int error = FailedWriteError();
    console.stdout_failure_shown = true;
    std::freopen("NUL", "w", stdout);
    if (console.output == INVALID_HANDLE_VALUE) {
        return;
    }
    char line[160];
    int length = 0;
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (GetConsoleScreenBufferInfo(console.output, &screen) && screen.dwCursorPosition.X != 0) {
        line[length++] = '\n';
    }
    const int formatted = FormatStandardOutputFailure(
        line + length, sizeof line - static_cast<std::size_t>(length), error);
    if (formatted > 0) {
        length += std::min(formatted, static_cast<int>(sizeof line) - length - 1);
    }
    WriteToConsole(console.output, line, length);
}

// At exit the C runtime writes what standard output still holds; its failure is shown too.
void CheckStandardOutputAtExit() {
    std::fflush(stdout);
    CheckStandardOutput();
}

// Without console input no key can ever come, and the port field would wait without end. Said in
// English and in Polish, as the command line's errors are.
[[noreturn]] void RefuseWithoutConsole(const char* verb, const char* verb_stem) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "serwer-echo: a console is needed (cannot %s CONIN$) / potrzebna jest konsola "
                 "(nie mo%cna %s%c CONIN$)\n",
                 verb, glyph::kSmallZDot, verb_stem, glyph::kSmallCAcute);
    std::fflush(stderr);
    std::exit(1);
}

bool IsModifierOrLock(WORD virtual_key) {
    switch (virtual_key) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_LSHIFT:
        case VK_RSHIFT:
        case VK_LCONTROL:
        case VK_RCONTROL:
        case VK_LMENU:
        case VK_RMENU:
        case VK_LWIN:
        case VK_RWIN:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
            return true;
        default:
            return false;
    }
}

// The lead and extended codes of a key without a character, from the key table the Linux side
// uses too: the arrows, the navigation block and F1-F12 have codes of their own, and so have
// Space and 2 with Ctrl (Ctrl+Space, Ctrl+@), which a terminal sends as NUL. Any other key gives
// the one code for a key the table does not know, never its scan code: scan codes run through
// the codes of the digits, Enter and Backspace, which the port field would take as typed.
key_codes::ExtendedKey ExtendedKeyOf(const KEY_EVENT_RECORD& key) {
    const WORD virtual_key = key.wVirtualKeyCode;
    if (virtual_key >= VK_F1 && virtual_key <= VK_F12) {
        return key_codes::kFunctionKeys[virtual_key - VK_F1];
    }
    switch (virtual_key) {
        case VK_HOME:
            return key_codes::kHome;
        case VK_UP:
            return key_codes::kUp;
        case VK_PRIOR:
            return key_codes::kPageUp;
        case VK_LEFT:
            return key_codes::kLeft;
        case VK_RIGHT:
            return key_codes::kRight;
        case VK_END:
            return key_codes::kEnd;
        case VK_DOWN:
            return key_codes::kDown;
        case VK_NEXT:
            return key_codes::kPageDown;
        case VK_INSERT:
            return key_codes::kInsert;
        case VK_DELETE:
            return key_codes::kDelete;
        case VK_SPACE:
        case '2':
            return (key.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0
                       ? key_codes::kCtrlSpace
                       : key_codes::kUnknownKey;
        default:
            return key_codes::kUnknownKey;
    }
}

// The character a key event carries. Esc always means 27, also from a console that sends its
// key event without the character (Wine's, fed by a terminal, does).
unsigned char CharacterOf(const KEY_EVENT_RECORD& key) {
    const auto character = static_cast<unsigned char>(key.uChar.AsciiChar);
    if (character == 0 && key.wVirtualKeyCode == VK_ESCAPE) {
        return kEscape;
    }
    return character;
}

// The key of one input event: a character 1-255, a lead code (the extended code is then held),
// or -1 for an event that gives no key.
int KeyOfEvent(Console& console, const INPUT_RECORD& event) {
    if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) {
        return -1;
    }
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    const unsigned char character = CharacterOf(key);
    if (character != 0) {
        return character;
    }
    if (IsModifierOrLock(key.wVirtualKeyCode)) {
        return -1;
    }
    const key_codes::ExtendedKey extended = ExtendedKeyOf(key);
    console.held_key = extended.code;
    return extended.lead;
}

}  // namespace

int ConsolePrint(const char* format, ...) {
    Console& console = TheConsole();
    CheckStandardOutput();
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    StartConsoleOutput();
    if (length < 0 || console.output == INVALID_HANDLE_VALUE) {
        return length;
    }
    if (static_cast<std::size_t>(length) < sizeof text) {
        WriteToConsole(console.output, text, length);
        return length;
    }
    std::string long_text(static_cast<std::size_t>(length) + 1, '\0');
    va_start(arguments, format);
    std::vsnprintf(long_text.data(), long_text.size(), format, arguments);
    va_end(arguments);
    WriteToConsole(console.output, long_text.data(), length);
    return length;
}

void WriteCodePageText(std::FILE* stream, const char* text, std::size_t length) {
    std::fwrite(text, 1, length, stream);
}

// What standard output's stream holds goes out (a redirected log is buffered), and a failed write
// gets its line on the console.
void BeforeWaiting() {
    std::fflush(stdout);
    CheckStandardOutput();
}

void QueueKeys(const char* keys) {
    Console& console = TheConsole();
    while (keys[0] != '\0' && console.given_count < static_cast<int>(sizeof console.given_keys)) {
        console.given_keys[console.given_count++] = *keys++;
    }
}

int ReadKey() {
    Console& console = TheConsole();
    BeforeWaiting();
    // A given key needs no console input.
    if (console.given_next < console.given_count) {
        return static_cast<unsigned char>(console.given_keys[console.given_next++]);
    }
    if (console.held_key >= 0) {
        const int key = console.held_key;
        console.held_key = -1;
        return key;
    }
    if (!console.input_tried) {
        console.input_tried = true;
        console.input = OpenConsoleDevice("CONIN$");
    }
    DWORD saved_mode = 0;
    if (console.input == INVALID_HANDLE_VALUE || !GetConsoleMode(console.input, &saved_mode)) {
        RefuseWithoutConsole("open", "otworzy");
    }
    // No echo, no line editing and no Ctrl+C handling while the key is awaited.
    AddControlHandler(console);
    console.saved_input_mode = saved_mode;
    InterlockedExchange(&console.input_mode_changed, 1);
    SetConsoleMode(console.input, 0);
    int key = -1;
    while (key < 0) {
        INPUT_RECORD event;
        DWORD count = 0;
        if (!ReadConsoleInputA(console.input, &event, 1, &count)) {
            SetConsoleMode(console.input, saved_mode);
            InterlockedExchange(&console.input_mode_changed, 0);
            RefuseWithoutConsole("read", "odczyta");
        }
        if (count == 1) {
            key = KeyOfEvent(console, event);
        }
    }
    SetConsoleMode(console.input, saved_mode);
    InterlockedExchange(&console.input_mode_changed, 0);
    return key;
}
