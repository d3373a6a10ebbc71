// Runs one piece of the console presentation on the real terminal layer, for the screen tests.
//
//   console_driver banner            the banner, then waits for a key
//   console_driver stamp HH:MM:SS MS a stamp at that time (fake clock), then a message
//   console_driver rule COUNT COLOUR a rule, then text through both channels
//   console_driver field WIDTH       the prompt and the port field; then "TEXT=[digits]"
//   console_driver sweep             every byte through printf and through ConsolePrint
//   console_driver keys              prints "KEY n" for every key code read, until 'q'
//   console_driver late              like keys, but first waits (not reading) for SIGUSR1
//   console_driver idle              touches nothing and exits
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/presentation.h"
#include "doubles/fake_clock.h"
#include "platform/console_services.h"
#include "platform/unix/waiting.h"
#include "support/print_keys.h"

namespace {

void StartConsole() {
    GetStdHandle(STD_OUTPUT_HANDLE);
}

int ShowBannerAndWait() {
    ShowBanner();
    ReadKey();
    return 0;
}

int PrintStampAt(const char* time_text, int milliseconds) {
    SetFakeClock(time_text, static_cast<unsigned short>(milliseconds));
    PrintStamp(kDarkGrey);
    std::printf("komunikat po stemplu\n");
    return 0;
}

int PrintRuleAndText(int count, int colour) {
    StartConsole();
    PrintRule(count, static_cast<WORD>(colour));
    std::printf("po linii");
    ConsolePrint(" i w konsoli\n");
    return 0;
}

int ReadField(int width) {
    StartConsole();
    ConsolePrint("\t\tPodaj numer portu: ");
    // Exactly width + 1 chars, so that a write past them shows under the sanitizers.
    std::vector<char> buffer(static_cast<std::size_t>(width) + 1, '#');
    ReadDigits(width, buffer.data());
    ConsolePrint("\n");
    const std::string text(buffer.data());  // reads up to the zero byte the field wrote
    std::printf("TEXT=[%s]\n", text.c_str());
    return 0;
}

int SweepAllBytes() {
    SetConsoleTitleA("przeglad bajtow");
    SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE),
                            FOREGROUND_INTENSITY | FOREGROUND_GREEN);
    std::printf("[[printf]]\n");
    for (int byte = 0; byte < 256; ++byte) {
        std::printf("%c", byte);
    }
    std::printf("\n[[console]]\n");
    for (int byte = 0; byte < 256; ++byte) {
        ConsolePrint("%c", byte);
    }
    std::printf("\n[[end]]\n");
    std::printf("po printf");
    ConsolePrint(" po konsoli\n");
    ReadKey();
    return 0;
}

// Set by SIGUSR1, which the busy scenario waits for.
volatile sig_atomic_t woken = 0;

void Wake(int /*signal_number*/) {
    woken = 1;
}

// Busy, as the server is while it serves a client: keys are not read until SIGUSR1 comes.
int WaitThenPrintKeys() {
    StartConsole();
    struct sigaction wake {};
    wake.sa_handler = Wake;
    sigaction(SIGUSR1, &wake, nullptr);
    // Held back but in the layer's wait, as the layer holds its own signals back.
    sigset_t wake_signal;
    sigemptyset(&wake_signal);
    sigaddset(&wake_signal, SIGUSR1);
    sigprocmask(SIG_BLOCK, &wake_signal, nullptr);
    std::printf("BUSY\n");
    // Like every wait of the server, this one first puts what was shown on the screen, and the
    // signals act in it (the layer's one wait). A stop and its continue interrupt the wait; it
    // goes on, as the server's waits do.
    BeforeWaiting();
    terminal::TimeLeft left = terminal::MillisecondsLeft(30'000);
    for (int tries = 0; tries < 100 && woken == 0 && left.ns > 0; ++tries) {
        terminal::WaitFor(nullptr, 0, left);
    }
    AfterWaiting();
    if (woken == 0) {
        return 3;
    }
    return testing_support::PrintKeysUntilQ();
}

}  // namespace

int main(int argc, char** argv) {
    const char* scenario = argc > 1 ? argv[1] : "";
    if (std::strcmp(scenario, "banner") == 0) {
        return ShowBannerAndWait();
    }
    if (std::strcmp(scenario, "stamp") == 0 && argc == 4) {
        return PrintStampAt(argv[2], std::atoi(argv[3]));
    }
    if (std::strcmp(scenario, "rule") == 0 && argc == 4) {
        return PrintRuleAndText(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (std::strcmp(scenario, "field") == 0 && argc == 3) {
        return ReadField(std::atoi(argv[2]));
    }
    if (std::strcmp(scenario, "sweep") == 0) {
        return SweepAllBytes();
    }
    if (std::strcmp(scenario, "keys") == 0) {
        StartConsole();
        return testing_support::PrintKeysUntilQ();
    }
    if (std::strcmp(scenario, "late") == 0) {
        return WaitThenPrintKeys();
    }
    if (std::strcmp(scenario, "idle") == 0) {
        return 0;
    }
    std::fprintf(stderr, "console_driver: unknown scenario\n");
    return 64;
}
