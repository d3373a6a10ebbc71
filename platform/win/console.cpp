// The console on Windows: the console device for ConsolePrint, its input events for ReadKey, the
// console's modes (turned off before main, given back at every end) and the control handler that
// writes out what the program has shown before Ctrl+C, Ctrl+Break or closing the window ends it.
// (A logoff or a shutdown, which a program that a service started outlives, it leaves alone.)
// Both output channels are drawn by platform/win/output.cpp; keys are mapped to code page 852
// through the glyph table the Linux side uses.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/common/failed_call.h"
#include "platform/common/glyphs.h"
#include "platform/common/key_codes.h"
#include "platform/console_services.h"
#include "platform/win/control_handler.h"
#include "platform/win/output.h"

namespace {

constexpr unsigned char kEscape = 27;

// The end a control event brings: none yet, its write out under way, or written out.
constexpr LONG kNoEnd = 0;
constexpr LONG kEndUnderWay = 1;
constexpr LONG kEndWrittenOut = 2;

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
    // The control handler runs on a thread of its own, at any moment of the main thread's work.
    // Of this state it reads only what is published with an interlocked call: the count of saved
    // modes (an entry is written before the count that takes it in grows, and each entry is taken
    // back by one compare-and-exchange of the count, so the exit and the handler never restore the
    // same one twice), input_mode_changed and end_state below. Nothing else it might read changes
    // once the handler is added. The output itself it touches only holding the output's lock
    // (platform/win/output.h): no row is ever half drawn when it writes out.
    SavedOutputMode saved_modes[2];     // CONOUT$, then standard output, in the order changed
    volatile LONG saved_count = 0;      // read and changed only with interlocked calls
    bool high_surrogate_taken = false;  // a pair's first half gave its key; the second gives none
    bool handler_added = false;
    DWORD main_thread = 0;  // the thread that runs main, whose output the layer draws
    // The input mode a key read found, while the read has it at 0; set before the change and
    // cleared after the mode is back, so that the control handler's thread restores it only then.
    DWORD saved_input_mode = 0;
    volatile LONG input_mode_changed = 0;
    // The end a control event brings (kNoEnd...): taken with one compare-and-exchange by the first
    // handler of an event that ends the program, so that one write out is made however many come.
    volatile LONG end_state = kNoEnd;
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

// Turns off the virtual-terminal processing of one console output handle, and its wrapping at
// the last column, and keeps the mode it had; nothing for a handle that is no console or has both
// off already. Client bytes reach the console as glyphs only, but a console whose processing is
// on (set in the registry, or left on by a shell) would still take a client's ESC as the start of
// a sequence, were it ever written: a new title, a cleared screen, forged coloured lines. The
// layer ends each 80-column row itself, so the console's own wrapping goes too.
void TurnOffTerminalSequences(Console& console, HANDLE handle) {
    constexpr DWORD kTurnedOff = ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_WRAP_AT_EOL_OUTPUT;
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode) ||
        (mode & kTurnedOff) == 0) {
        return;
    }
    if (SetConsoleMode(handle, mode & ~kTurnedOff)) {
        console.saved_modes[InterlockedCompareExchange(&console.saved_count, 0, 0)] = {handle,
                                                                                       mode};
        InterlockedIncrement(&console.saved_count);
    }
}

// Puts the modes back, the last change first: when CONOUT$ and standard output are the same
// screen buffer, the mode it had before the first change is the one left.
void RestoreOutputModes() {
    Console& console = TheConsole();
    LONG count = InterlockedCompareExchange(&console.saved_count, 0, 0);
    while (count > 0) {
        const LONG seen = InterlockedCompareExchange(&console.saved_count, count - 1, count);
        if (seen == count) {
            const SavedOutputMode& saved = console.saved_modes[count - 1];
            SetConsoleMode(saved.handle, saved.mode);
            --count;
        } else {
            count = seen;  // the other thread took one meanwhile
        }
    }
}

// Puts back the input mode a key read found, if a read has it changed: when Ctrl+Break or closing
// the window ends the program during a key read, whatever runs next in that console gets its echo
// and line editing back.
void RestoreInputMode() {
    Console& console = TheConsole();
    if (InterlockedCompareExchange(&console.input_mode_changed, 0, 0) != 0) {
        SetConsoleMode(console.input, console.saved_input_mode);
    }
}

// The control handler waits at most about a second for the main flow to let the output go, so
// that a stalled redirected write never keeps Ctrl+C, Ctrl+Break or closing the window from ending
// the program. Its own write out has about a second more for Ctrl+C and Ctrl+Break; closing the
// window has about 5 s in all before the system ends the process.
constexpr DWORD kOutputWaitMs = 1000;

DWORD WriteOutWaitMs(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 1000 : 3000;
}

DWORD WINAPI WriteOutForEnd(void* /*unused*/) {
    console_output::WriteOutForExit();
    return 0;
}

// Takes the output from the main flow and writes out what is pending, each within its bound;
// false when either did not end in time (a write stalled: a pipe nobody reads, a console whose
// text is being selected).
bool WriteOutWithin(DWORD event) {
    if (!console_output::TakeOutputForEnd(kOutputWaitMs)) {
        return false;
    }
    const HANDLE writer = CreateThread(nullptr, 0, WriteOutForEnd, nullptr, 0, nullptr);
    if (writer == nullptr) {
        return false;
    }
    const bool written = WaitForSingleObject(writer, WriteOutWaitMs(event)) == WAIT_OBJECT_0;
    CloseHandle(writer);
    return written;
}

// A logoff or a shutdown reaches a console program only where it does not end it: one that a
// service started, whose default handling lets it run on (an interactive program is ended before
// the system sends them). Such a program goes on serving, its output and modes its own.
bool EndsTheProgram(DWORD event) {
    return event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT;
}

// An event that comes while another's write out is under way waits for it to end, so that neither
// this handler nor the default handling after it cuts it short; each step of the write out has its
// bound, and one that stalls ends the process. Nothing to wait for otherwise.
void WaitForTheEndsWriteOut(Console& console) {
    constexpr DWORD kStepMs = 10;
    while (InterlockedCompareExchange(&console.end_state, 0, 0) == kEndUnderWay) {
        Sleep(kStepMs);
    }
}

}  // namespace

// Ctrl+C, Ctrl+Break, Close: once the main flow lets the output go (at its next wait, with
// everything it showed written out), the handler keeps it and writes out the log's open row; then
// the modes go back, and the event goes on to the console's default handling, which ends the
// program. The main flow, back from its wait, then waits for the output until the end. (During a
// key read Ctrl+C is a key and raises no event; Ctrl+Break and Close still do.)
//
// When a write stalls, in the main flow or in the handler's own write out, what it held is lost,
// and the handler ends the process itself, as the default handling would but without the C
// runtime's end, whose flush of standard output would wait on the same stalled write for good.
//
// Only the first of these events writes out; one more meanwhile (each runs on a thread of its
// own) waits until that write out has ended, then goes on to the default handling too. A logoff
// or a shutdown leaves the output and the modes to the program.
BOOL WINAPI WriteOutBeforeDefaultHandling(DWORD event) {
    if (!EndsTheProgram(event)) {
        return FALSE;
    }
    Console& console = TheConsole();
    if (InterlockedCompareExchange(&console.end_state, kEndUnderWay, kNoEnd) != kNoEnd) {
        WaitForTheEndsWriteOut(console);
        return FALSE;
    }
    const bool written = WriteOutWithin(event);
    RestoreInputMode();
    RestoreOutputModes();
    if (!written) {
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    }
    InterlockedExchange(&console.end_state, kEndWrittenOut);
    return FALSE;
}

namespace {

void AddControlHandler(Console& console) {
    if (!console.handler_added) {
        console.handler_added = SetConsoleCtrlHandler(WriteOutBeforeDefaultHandling, TRUE) != 0;
    }
}

// At a normal exit the log's open row and whatever waits go out; a failed write is shown too. Only
// on the main flow: the end a control event brings is the handler's to write out.
void WriteOutAtExit() {
    if (GetCurrentThreadId() == TheConsole().main_thread) {
        console_output::HoldOutput();
        console_output::WriteOutForExit();
    }
}

// Opens CONOUT$ for ConsolePrint and turns off the processing; once.
void StartConsoleOutput() {
    Console& console = TheConsole();
    if (console.output_tried) {
        return;
    }
    console.output_tried = true;
    console.main_thread = GetCurrentThreadId();
    console.output = OpenConsoleDevice("CONOUT$");
    TurnOffTerminalSequences(console, console.output);
    TurnOffTerminalSequences(console, GetStdHandle(STD_OUTPUT_HANDLE));
    if (InterlockedCompareExchange(&console.saved_count, 0, 0) > 0) {
        std::atexit(RestoreOutputModes);
    }
    console_output::StartOutput(console.output);
    console_output::HoldOutput();
    AddControlHandler(console);
    std::atexit(WriteOutAtExit);
}

// Runs before main, so that no byte reaches the console while its processing is on.
struct ConsoleStart {
    ConsoleStart() {
        StartConsoleOutput();
    }
} const console_start;

// UTF-8 text as code page 852 text, which WriteCodePageText writes as its glyphs: a character the
// code page lacks reads as '?'. Writes at most `size` bytes, a zero byte included; returns the
// length written.
std::size_t ToCodePage852(const char* utf8, char* out, std::size_t size) {
    std::size_t length = 0;
    for (const auto* at = reinterpret_cast<const unsigned char*>(utf8);
         *at != 0 && length + 1 < size; ++length) {
        char32_t character = *at++;
        const int more = character >= 0xF0 ? 3 : character >= 0xE0 ? 2 : character >= 0xC0 ? 1 : 0;
        character &= more == 0 ? 0x7F : 0x3F >> more;
        for (int i = 0; i < more && (*at & 0xC0) == 0x80; ++i) {
            character = (character << 6) | (*at++ & 0x3F);
        }
        const int byte = character < 0x80 ? static_cast<int>(character)
                                          : console_text::FindCodePageByte(character);
        out[length] = static_cast<char>(byte >= 0 ? byte : console_text::kMissingCharacter);
    }
    out[length] = '\0';
    return length;
}

// After a failed pass: the line that names the socket call that failed, its number and what it
// means, then why the program ends (no console for the restart prompt). Nothing when no call has
// failed.
void WriteFailedPass(const char* verb, const char* verb_stem) {
    const console_text::FailedSocketCall failed = console_text::LastFailedSocketCall();
    if (failed.name == nullptr) {
        return;
    }
    char english_why[32];
    char polish_why[48];
    std::snprintf(english_why, sizeof english_why, "cannot %s CONIN$", verb);
    std::snprintf(polish_why, sizeof polish_why, "nie mo\u017cna %s\u0107 CONIN$", verb_stem);
    char line[512];
    const int length = console_text::FormatFailedPassLine(
        line, sizeof line, failed, {"console", "konsoli", english_why, polish_why});
    if (length <= 0 || length >= static_cast<int>(sizeof line)) {
        return;
    }
    char text[sizeof line];
    WriteCodePageText(stderr, text, ToCodePage852(line, text, sizeof text));
    std::fflush(stderr);
    std::exit(1);
}

// Without console input no key can ever come, and the port field would wait without end. Said in
// English and in Polish, as the command line's errors are; after a failed pass, with the socket
// call that failed.
[[noreturn]] void RefuseWithoutConsole(const char* verb, const char* verb_stem) {
    console_output::WriteOutPending();
    WriteFailedPass(verb, verb_stem);
    char line[160];
    const int length = std::snprintf(
        line, sizeof line,
        "serwer-echo: a console is needed (cannot %s CONIN$) / potrzebna jest konsola "
        "(nie mo%cna %s%c CONIN$)\n",
        verb, glyph::kSmallZDot, verb_stem, glyph::kSmallCAcute);
    WriteCodePageText(stderr, line,
                      static_cast<std::size_t>(std::clamp(length, 0, int{sizeof line} - 1)));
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

// The code of the character a key event carries, 0 for none, -1 for the second half of a pair
// whose first half gave the key. The character comes as Unicode and is mapped to code page 852
// through the glyph table, as on Linux: a character the code page lacks gives '?', never a
// look-alike (the console's own conversion would give 2 for ² and 3 for a fullwidth ３, digits
// the port field would take). Below 0x80 the codes stay as the console gives them: Enter 13,
// Backspace 8, ESC 27, Ctrl letters 1-26, Ctrl+Backspace 127. A character outside the Basic
// Multilingual Plane comes as a surrogate pair, in two events: one key, '?'. Esc always means
// 27, also from a console that sends its key event without the character (Wine's, fed by a
// terminal, does).
int CharacterOf(Console& console, const KEY_EVENT_RECORD& key) {
    const auto character = static_cast<char32_t>(key.uChar.UnicodeChar);
    const bool second_half = character >= 0xDC00 && character <= 0xDFFF;
    const bool pair_ends = second_half && console.high_surrogate_taken;
    console.high_surrogate_taken = character >= 0xD800 && character <= 0xDBFF;
    if (pair_ends) {
        return -1;
    }
    if (character == 0) {
        return key.wVirtualKeyCode == VK_ESCAPE ? kEscape : 0;
    }
    if (character < 0x80) {
        return static_cast<int>(character);
    }
    const int byte = console_text::FindCodePageByte(character);
    return byte < 0 ? console_text::kMissingCharacter : byte;
}

// The key of one input event: a character 1-255, a lead code (the extended code is then held),
// or -1 for an event that gives no key.
int KeyOfEvent(Console& console, const INPUT_RECORD& event) {
    if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) {
        return -1;
    }
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    const int character = CharacterOf(console, key);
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
    StartConsoleOutput();
    va_list arguments;
    va_start(arguments, format);
    const int length =
        console_output::ShowFormatted(console_output::ShowOnConsole, format, arguments);
    va_end(arguments);
    return length;
}

void LabelLogRow(const char* label) {
    StartConsoleOutput();
    console_output::LabelLogRow(label);
}

void WriteCodePageText(std::FILE* stream, const char* text, std::size_t length) {
    console_output::WriteCodePageTextTo(stream, text, length);
}

// The C runtime's own reading of the command line into wide arguments, the same way it made argv
// (so the same count, the same index for each), from the same GetCommandLineW.
struct RuntimeStartupInfo {
    int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int wildcards,
                              RuntimeStartupInfo* startup);

bool IsDroppedPath(int index) {
    int count = 0;
    wchar_t** arguments = nullptr;
    wchar_t** environment = nullptr;
    RuntimeStartupInfo startup = {0};
    if (__wgetmainargs(&count, &arguments, &environment, 0, &startup) != 0 || index <= 0 ||
        index >= count) {
        return false;
    }
    const wchar_t* const path = arguments[index];
    const bool drive =
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool unc = path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\0';
    return (drive || unc) && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

void WriteUtf8Text(std::FILE* stream, const char* text, std::size_t length) {
    console_output::WriteUtf8TextTo(stream, text, length);
}

// The screen is drawn and the log's finished rows written out; a failed write of the log gets its
// line on the console. Then the output's lock goes, for the wait: a control event that comes
// meanwhile finds everything shown written out, and nothing half drawn.
void BeforeWaiting() {
    StartConsoleOutput();
    console_output::WriteOutPending();
    console_output::LetOutputGo();
}

// The main flow takes the output's lock back before it shows what the wait brought; while it
// holds it, a control event's handler waits (see the head of this file), so that an exchange whose
// echo has gone back is written out before the event ends the program.
void AfterWaiting() {
    console_output::HoldOutput();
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
        if (!ReadConsoleInputW(console.input, &event, 1, &count)) {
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
    AfterWaiting();
    return key;
}
