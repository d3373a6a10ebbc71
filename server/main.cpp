// serwer-echo: a single-threaded TCP echo server with a live, coloured log on the console.
//
// Each pass loads the socket library, asks for a port (the first pass may have it from the command
// line), listens on it and serves clients one at a time until accept fails; then it closes the
// socket, unloads the library and asks whether to quit (ESC) or run another pass (any other key).
#include "console/presentation.h"
#include "platform/console_services.h"
#include "server/control.h"
#include "server/options.h"

namespace {

constexpr char kWindowTitle[] = "Serwer ECHO  ::  Quellmar";

}  // namespace

int main(int argc, char** argv) {
    const CommandLine command_line = ReadCommandLine(argc, argv);
    if (command_line.status >= 0) {
        return command_line.status;
    }
    // A port on the command line reaches the first pass's field as the operator's keys would.
    QueueKeys(command_line.port_keys);
    SetConsoleTitleA(kWindowTitle);
    ShowBanner();
    while (RunPass(command_line.listen_address, command_line.idle_timeout_seconds) != kQuitKey) {
    }
    return kQuitKey;
}
