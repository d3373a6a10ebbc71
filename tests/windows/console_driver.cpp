// Runs the Windows console layer on its own, for the Wine suite to look at from outside.
//
//   console_driver keys     prints "KEY n" for every key code read, until 'q'
//   console_driver inject EVENT...
//                           puts each key event into the console's input, followed by a 'q',
//                           and prints the codes ReadKey gives up to that 'q': "CASE i: codes"
//   console_driver field EVENT...
//                           puts '1', the key events, '2' and Enter into the console's input,
//                           runs the port field (width 5) on them and prints "TEXT=[digits]"
//                           An EVENT is "virtual key,scan code,character,control state,down",
//                           the character in Unicode; "EVENT+EVENT": the two events of one
//                           key, a surrogate pair
//   console_driver mode     prints "MODE conout=n stdout=n": the output modes after start
//   console_driver spawn    turns the console's virtual-terminal processing on, prints the mode,
//                           runs "console_driver mode" in the same console and prints the mode
//                           after it ended: "BEFORE n", the child's line, "AFTER n"
//   console_driver interrupt    runs a child of the layer that waits, not reading a key, for
//                               Ctrl+C; prints "CHILD READY" and, once it has ended, "AFTER n"
//   console_driver interruptread runs a child that awaits a key; prints "INPUT BEFORE n",
//                               "CHILD READING" once the child's key read has the console's
//                               input mode, then the child's exit code and "INPUT AFTER n"
//   console_driver sendtimeout PORT
//                           sends, on a socket whose send time-out is 500 ms, to a client on
//                           127.0.0.1:PORT that reads nothing, until a send fails; prints
//                           "SEND FAILED n" with Winsock's error
//   console_driver event EVENT [EVENT]
//                           writes "ROW" to standard output with no line end (the log's open row,
//                           when the test redirects it), lets the output go as at every wait and
//                           says "WAITING" and "MODE BEFORE n" (the console's output mode) on
//                           standard error. For "typed" it then waits for the Ctrl+C the test
//                           types (SIGINT under Wine). Any other EVENT (ctrlc, break, close,
//                           logoff, shutdown) it hands to the console's control handler on a
//                           thread of its own, as Windows does, two at once; once each has
//                           returned, it says "RETURNED n..." (what each returned) and "LOGGED
//                           n..." (the log's size when each did) on standard error. Then it ends as
//                           the default handling does, or, after only a logoff or a shutdown,
//                           which a program a service started outlives, goes on: " GOES ON" and a
//                           line end to standard output, "MODE AFTER n", and a normal exit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/presentation.h"
#include "platform/console_services.h"
#include "platform/sockets.h"
#include "platform/win/control_handler.h"
#include "support/print_keys.h"

namespace {

// The mode of a console output handle, or -1 when it is no console.
long OutputMode(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) ? static_cast<long>(mode) : -1;
}

HANDLE OpenConsoleOutput() {
    return CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

int PrintModes() {
    const HANDLE conout = OpenConsoleOutput();
    std::printf("MODE conout=%ld stdout=%ld\n", OutputMode(conout),
                OutputMode(GetStdHandle(STD_OUTPUT_HANDLE)));
    CloseHandle(conout);
    return 0;
}

// Turns the console's virtual-terminal processing on for a child to find, and its wrapping at the
// last column, and prints the mode.
bool TurnOnTerminalProcessing(HANDLE conout, DWORD& mode) {
    if (!GetConsoleMode(conout, &mode)) {
        std::printf("NO CONSOLE\n");
        return false;
    }
    SetConsoleMode(conout, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_WRAP_AT_EOL_OUTPUT);
    std::printf("BEFORE %ld\n", OutputMode(conout));
    BeforeWaiting();  // on the screen before the driver waits
    return true;
}

// Starts this driver again with `arguments`, on the same console.
bool StartSelf(const char* arguments, PROCESS_INFORMATION& child) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return false;
    }
    char command[MAX_PATH + 96];
    std::snprintf(command, sizeof command, "\"%s\" %s", path, arguments);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        std::printf("SPAWN FAILED %lu\n", GetLastError());
        return false;
    }
    return true;
}

// Waits for the child's end, prints its exit code and the mode the console has after it, and
// gives the console back the mode it had.
int ReportAfterChild(PROCESS_INFORMATION& child, HANDLE conout, DWORD mode) {
    WaitForSingleObject(child.hProcess, 20000);
    DWORD exit_code = 0;
    GetExitCodeProcess(child.hProcess, &exit_code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    std::printf("CHILD EXIT %lu\n", exit_code);
    std::printf("AFTER %ld\n", OutputMode(conout));
    SetConsoleMode(conout, mode);
    CloseHandle(conout);
    return 0;
}

// Turns the processing on, runs a child of the console layer that prints the modes it finds, and
// prints the mode the console has after the child's normal exit.
int SpawnWithTerminalProcessing() {
    const HANDLE conout = OpenConsoleOutput();
    DWORD mode = 0;
    PROCESS_INFORMATION child{};
    if (!TurnOnTerminalProcessing(conout, mode) || !StartSelf("mode", child)) {
        return 4;
    }
    return ReportAfterChild(child, conout, mode);
}

// Started by InterruptAChildWithTerminalProcessing: says it is ready (the console layer has
// started before main) and waits, not reading a key, to be ended by Ctrl+C.
int WaitForInterrupt(const char* ready_event) {
    SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C is not ignored, whatever the parent does
    const HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready_event);
    if (ready == nullptr || !SetEvent(ready)) {
        return 7;
    }
    BeforeWaiting();  // as every wait of the layer's programs
    Sleep(20000);
    return 6;  // no Ctrl+C came
}

// Turns the processing on, starts a child of the console layer and says so ("CHILD READY"); the
// test then ends the child with Ctrl+C (SIGINT under Wine) while it is not reading a key. Prints
// the mode the console has after it.
int InterruptAChildWithTerminalProcessing() {
    SetConsoleCtrlHandler(nullptr, TRUE);  // the Ctrl+C is the child's
    const HANDLE conout = OpenConsoleOutput();
    DWORD mode = 0;
    char ready_name[48];
    std::snprintf(ready_name, sizeof ready_name, "serwer-echo-driver-ready-%lu",
                  GetCurrentProcessId());
    char arguments[64];
    std::snprintf(arguments, sizeof arguments, "wait %s", ready_name);
    const HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, ready_name);
    PROCESS_INFORMATION child{};
    if (ready == nullptr || !TurnOnTerminalProcessing(conout, mode) ||
        !StartSelf(arguments, child)) {
        return 4;
    }
    const HANDLE started[2] = {ready, child.hProcess};
    if (WaitForMultipleObjects(2, started, FALSE, 20000) != WAIT_OBJECT_0) {
        std::printf("CHILD NOT READY\n");
        return 8;
    }
    CloseHandle(ready);
    std::printf("CHILD READY\n");
    BeforeWaiting();  // on the screen before the driver waits
    return ReportAfterChild(child, conout, mode);
}

// One key event from its text form, its character in Unicode; false when the text is no event.
bool ParseKeyEvent(const char* text, INPUT_RECORD& record) {
    int virtual_key = 0;
    int scan_code = 0;
    int character = 0;
    int state = 0;
    int down = 0;
    if (std::sscanf(text, "%i,%i,%i,%i,%i", &virtual_key, &scan_code, &character, &state, &down) !=
        5) {
        return false;
    }
    record = {};
    record.EventType = KEY_EVENT;
    KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    key.bKeyDown = down != 0;
    key.wRepeatCount = 1;
    key.wVirtualKeyCode = static_cast<WORD>(virtual_key);
    key.wVirtualScanCode = static_cast<WORD>(scan_code);
    key.uChar.UnicodeChar = static_cast<WCHAR>(character);
    key.dwControlKeyState = static_cast<DWORD>(state);
    return true;
}

// The events of one key, "EVENT" or "EVENT+EVENT" (a character outside the Basic Multilingual
// Plane: its surrogate pair), added to `events`; false when the text holds no event.
bool ParseKeyEvents(const char* text, std::vector<INPUT_RECORD>& events) {
    for (const char* event = text; event != nullptr;) {
        INPUT_RECORD record;
        if (!ParseKeyEvent(event, record)) {
            return false;
        }
        events.push_back(record);
        event = std::strchr(event, '+');
        if (event != nullptr) {
            ++event;
        }
    }
    return true;
}

// A key with a character, going down.
INPUT_RECORD CharacterKey(char character) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = TRUE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.uChar.UnicodeChar = static_cast<WCHAR>(character);
    return record;
}

// Puts the events into the console's input, as if they had been typed while ReadKey waits: with
// the input mode at 0, so that Ctrl+C is a key rather than a signal. False on failure.
bool PutIntoConsoleInput(const std::vector<INPUT_RECORD>& events) {
    const HANDLE conin =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    DWORD written = 0;
    const bool ok =
        conin != INVALID_HANDLE_VALUE && GetConsoleMode(conin, &mode) && SetConsoleMode(conin, 0) &&
        WriteConsoleInputW(conin, events.data(), static_cast<DWORD>(events.size()), &written) &&
        written == events.size();
    if (!ok) {
        std::printf("INPUT FAILED %lu\n", GetLastError());
    }
    if (conin != INVALID_HANDLE_VALUE) {
        SetConsoleMode(conin, mode);
        CloseHandle(conin);
    }
    return ok;
}

// For each event: the event and a 'q' into the console's input, then the codes ReadKey gives up
// to the 'q', on one row.
int PrintCodesOfInjectedKeys(int count, char** events) {
    std::printf("KEYS\n");
    for (int i = 0; i < count; ++i) {
        std::vector<INPUT_RECORD> input;
        if (!ParseKeyEvents(events[i], input)) {
            std::fprintf(stderr, "console_driver: no key event: %s\n", events[i]);
            return 64;
        }
        input.push_back(CharacterKey('q'));
        if (!PutIntoConsoleInput(input)) {
            return 5;
        }
        std::printf("CASE %d:", i);
        constexpr int kMaxCodes = 8;
        int key = 0;
        for (int n = 0; n < kMaxCodes && (key = ReadKey()) != 'q'; ++n) {
            std::printf(" %d", key);
        }
        std::printf(key == 'q' ? "\n" : " ...\n");
    }
    return 0;
}

// '1', the events, '2' and Enter through the port field.
int ReadFieldOfInjectedKeys(int count, char** events) {
    std::vector<INPUT_RECORD> input = {CharacterKey('1')};
    for (int i = 0; i < count; ++i) {
        if (!ParseKeyEvents(events[i], input)) {
            std::fprintf(stderr, "console_driver: no key event: %s\n", events[i]);
            return 64;
        }
    }
    input.push_back(CharacterKey('2'));
    input.push_back(CharacterKey('\r'));
    if (!PutIntoConsoleInput(input)) {
        return 5;
    }
    char digits[6] = {};
    ConsolePrint("Podaj numer portu: ");
    ReadDigits(5, digits);
    std::printf("\nTEXT=[%s]\n", digits);
    return 0;
}

// Started by InterruptAKeyRead: awaits a key, to be ended by Ctrl+C meanwhile (under Wine the
// terminal keeps its signal keys, so Ctrl+C comes as SIGINT and raises the console's control
// event, as Ctrl+Break and closing the window do on Windows).
int AwaitKey() {
    SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C is not ignored, whatever the parent does
    ReadKey();
    return 6;  // a key came instead
}

// Runs a child that awaits a key; once the console's input mode shows the child's key read,
// says so ("CHILD READING"), and after the child's end prints the input mode the console has.
int InterruptAKeyRead() {
    SetConsoleCtrlHandler(nullptr, TRUE);  // the Ctrl+C is the child's
    const HANDLE conin =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (!GetConsoleMode(conin, &mode) || mode == 0) {
        std::printf("NO CONSOLE INPUT\n");
        return 4;
    }
    std::printf("INPUT BEFORE %lu\n", mode);
    BeforeWaiting();  // on the screen before the driver waits
    PROCESS_INFORMATION child{};
    if (!StartSelf("read", child)) {
        return 4;
    }
    DWORD now = mode;
    for (int step = 0; step < 2000 && GetConsoleMode(conin, &now) && now != 0; ++step) {
        Sleep(10);
    }
    std::printf(now == 0 ? "CHILD READING\n" : "CHILD NOT READING\n");
    BeforeWaiting();  // on the screen before the driver waits
    WaitForSingleObject(child.hProcess, 20000);
    DWORD exit_code = 0;
    GetExitCodeProcess(child.hProcess, &exit_code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    GetConsoleMode(conin, &now);
    std::printf("CHILD EXIT %lu\nINPUT AFTER %lu\n", exit_code, now);
    SetConsoleMode(conin, mode);
    CloseHandle(conin);
    return 0;
}

// A connection on loopback with both ends here: the client's end reads nothing, the accepted end
// sends through the layer (the send of platform/sockets.h) until a send fails.
int SendUntilTimedOut(int port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::printf("NO WINSOCK\n");
        return 4;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* const where = reinterpret_cast<const sockaddr*>(&address);
    const SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const SOCKET reader = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (bind(listening, where, sizeof address) != 0 || listen(listening, 1) != 0 ||
        connect(reader, where, sizeof address) != 0) {
        std::printf("NO CONNECTION %d\n", WSAGetLastError());
        return 4;
    }
    const SOCKET writer = accept(listening, nullptr, nullptr);
    const DWORD timeout_ms = 500;
    if (writer == INVALID_SOCKET ||
        setsockopt(writer, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                   sizeof timeout_ms) != 0) {
        std::printf("NO SEND TIME-OUT %d\n", WSAGetLastError());
        return 4;
    }
    static char block[64 * 1024];
    for (int i = 0; i < 4096; ++i) {  // at most 256 MiB, far more than any socket's buffers
        if (send(writer, block, sizeof block, 0) == SOCKET_ERROR) {
            std::printf("SEND FAILED %d\n", WSAGetLastError());
            return 0;
        }
    }
    std::printf("SEND NEVER FAILED\n");
    return 5;
}

// The console's control events by the names the driver takes.
struct ControlEvent {
    const char* name;
    DWORD event;
};
constexpr ControlEvent kControlEvents[] = {{"ctrlc", CTRL_C_EVENT},
                                           {"break", CTRL_BREAK_EVENT},
                                           {"close", CTRL_CLOSE_EVENT},
                                           {"logoff", CTRL_LOGOFF_EVENT},
                                           {"shutdown", CTRL_SHUTDOWN_EVENT}};

// The longest the driver waits for the test or for a handler; far past any bound of the layer.
constexpr DWORD kDriverWaitMs = 60000;

// One event handed to the handler: what it returned, and how many bytes the log (standard output)
// held once it had, when the default handling would end the process.
struct Handling {
    DWORD event = 0;
    BOOL returned = TRUE;
    long long logged = -1;
};

// The events the driver hands to the handler, at most two.
struct Delivery {
    Handling handlings[2];
    int count = 0;
};

DWORD WINAPI RunControlHandler(void* argument) {
    Handling& handling = *static_cast<Handling*>(argument);
    handling.returned = WriteOutBeforeDefaultHandling(handling.event);
    LARGE_INTEGER size{};
    if (GetFileSizeEx(GetStdHandle(STD_OUTPUT_HANDLE), &size)) {
        handling.logged = size.QuadPart;
    }
    return 0;
}

// What Windows does with control events: it runs the handlers of each on a thread of its own,
// the events at once, and once the handlers have returned FALSE, the default handling ends the
// process (under Wine with status 0). A program that a service started outlives a logoff and a
// shutdown: for those the default handling does nothing. Says "RETURNED n..." and "LOGGED n...",
// an event each, on standard error.
DWORD WINAPI DeliverControlEvents(void* argument) {
    Delivery& delivery = *static_cast<Delivery*>(argument);
    HANDLE handlers[2] = {};
    bool ending = false;
    for (int i = 0; i < delivery.count; ++i) {
        Handling& handling = delivery.handlings[i];
        handlers[i] = CreateThread(nullptr, 0, RunControlHandler, &handling, 0, nullptr);
        if (handlers[i] == nullptr) {
            ExitProcess(4);
        }
        ending = ending ||
                 (handling.event != CTRL_LOGOFF_EVENT && handling.event != CTRL_SHUTDOWN_EVENT);
    }
    if (WaitForMultipleObjects(static_cast<DWORD>(delivery.count), handlers, TRUE, kDriverWaitMs) !=
        WAIT_OBJECT_0) {
        ExitProcess(5);  // a handler never returned
    }
    std::fprintf(stderr, "RETURNED");
    for (int i = 0; i < delivery.count; ++i) {
        std::fprintf(stderr, " %d", delivery.handlings[i].returned);
    }
    std::fprintf(stderr, "\nLOGGED");
    for (int i = 0; i < delivery.count; ++i) {
        std::fprintf(stderr, " %lld", delivery.handlings[i].logged);
    }
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    if (ending) {
        ExitProcess(0);
    }
    return 0;
}

// The console's output mode, on standard error after `label`.
void PrintOutputMode(const char* label) {
    const HANDLE conout = OpenConsoleOutput();
    std::fprintf(stderr, "MODE %s %ld\n", label, OutputMode(conout));
    std::fflush(stderr);
    CloseHandle(conout);
}

// An open row in the log, the output let go as at every wait, and control events meanwhile:
// Ctrl+C typed on the terminal ("typed"), or events the driver hands to the handler.
int AwaitControlEvents(int count, char** names) {
    const bool typed = count == 1 && std::strcmp(names[0], "typed") == 0;
    Delivery delivery;
    for (int i = 0; i < count && i < 2 && !typed; ++i) {
        for (const ControlEvent& event : kControlEvents) {
            if (std::strcmp(names[i], event.name) == 0) {
                delivery.handlings[delivery.count++].event = event.event;
            }
        }
    }
    if (!typed && (delivery.count != count || count > 2)) {
        std::fprintf(stderr, "console_driver: no control events: %s...\n", names[0]);
        return 64;
    }
    std::printf("ROW");
    BeforeWaiting();  // as every wait of the layer's programs
    std::fprintf(stderr, "WAITING\n");
    PrintOutputMode("BEFORE");
    if (typed) {
        Sleep(kDriverWaitMs);
        return 6;  // no Ctrl+C came
    }
    const HANDLE system = CreateThread(nullptr, 0, DeliverControlEvents, &delivery, 0, nullptr);
    // The delivery's own wait is bounded: it ends the driver when a handler never returns.
    if (system == nullptr || WaitForSingleObject(system, INFINITE) != WAIT_OBJECT_0) {
        return 4;
    }
    AfterWaiting();
    std::printf(" GOES ON\n");
    PrintOutputMode("AFTER");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* scenario = argc > 1 ? argv[1] : "";
    if (std::strcmp(scenario, "keys") == 0) {
        return testing_support::PrintKeysUntilQ();
    }
    if (std::strcmp(scenario, "inject") == 0) {
        return PrintCodesOfInjectedKeys(argc - 2, argv + 2);
    }
    if (std::strcmp(scenario, "field") == 0) {
        return ReadFieldOfInjectedKeys(argc - 2, argv + 2);
    }
    if (std::strcmp(scenario, "mode") == 0) {
        return PrintModes();
    }
    if (std::strcmp(scenario, "spawn") == 0) {
        return SpawnWithTerminalProcessing();
    }
    if (std::strcmp(scenario, "interrupt") == 0) {
        return InterruptAChildWithTerminalProcessing();
    }
    if (std::strcmp(scenario, "interruptread") == 0) {
        return InterruptAKeyRead();
    }
    if (std::strcmp(scenario, "read") == 0) {
        return AwaitKey();
    }
    if (std::strcmp(scenario, "sendtimeout") == 0 && argc > 2) {
        return SendUntilTimedOut(std::atoi(argv[2]));
    }
    if (std::strcmp(scenario, "event") == 0 && argc > 2) {
        return AwaitControlEvents(argc - 2, argv + 2);
    }
    if (std::strcmp(scenario, "wait") == 0 && argc > 2) {
        return WaitForInterrupt(argv[2]);
    }
    std::fprintf(stderr, "console_driver: unknown scenario\n");
    return 64;
}
