// Runs the Windows console layer on its own, for the Wine suite to look at from outside.
//
//   console_driver keys     prints "KEY n" for every key code read, until 'q'
//   console_driver mode     prints "MODE conout=n stdout=n": the output modes after start
//   console_driver spawn    turns the console's virtual-terminal processing on, prints the mode,
//                           runs "console_driver mode" in the same console and prints the mode
//                           after it ended: "BEFORE n", the child's line, "AFTER n"
//   console_driver interrupt    runs a child of the layer that waits, not reading a key, for
//                               Ctrl+C; prints "CHILD READY" and, once it has ended, "AFTER n"
//   console_driver interruptread runs a child that awaits a key; prints "INPUT BEFORE n",
//                               "CHILD READING" once the child's key read has the console's
//                               input mode, then the child's exit code and "INPUT AFTER n"
#include <cstdio>
#include <cstring>

#include "platform/console.h"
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

// Turns the console's virtual-terminal processing on for a child to find, and prints the mode.
bool TurnOnTerminalProcessing(HANDLE conout, DWORD& mode) {
    if (!GetConsoleMode(conout, &mode)) {
        std::printf("NO CONSOLE\n");
        return false;
    }
    SetConsoleMode(conout, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    std::printf("BEFORE %ld\n", OutputMode(conout));
    std::fflush(stdout);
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
    std::fflush(stdout);
    return ReportAfterChild(child, conout, mode);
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
    std::fflush(stdout);
    PROCESS_INFORMATION child{};
    if (!StartSelf("read", child)) {
        return 4;
    }
    DWORD now = mode;
    for (int step = 0; step < 2000 && GetConsoleMode(conin, &now) && now != 0; ++step) {
        Sleep(10);
    }
    std::printf(now == 0 ? "CHILD READING\n" : "CHILD NOT READING\n");
    std::fflush(stdout);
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

}  // namespace

int main(int argc, char** argv) {
    const char* scenario = argc > 1 ? argv[1] : "";
    if (std::strcmp(scenario, "keys") == 0) {
        return testing_support::PrintKeysUntilQ();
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
    if (std::strcmp(scenario, "wait") == 0 && argc > 2) {
        return WaitForInterrupt(argv[2]);
    }
    std::fprintf(stderr, "console_driver: unknown scenario\n");
    return 64;
}
