// serwer-echo: a single-threaded TCP echo server with a live, coloured log on the console.
//
// Each pass loads the socket library, asks for a port, listens on it and serves clients one at a
// time until accept fails; then it closes the socket, unloads the library and asks whether to
// quit (ESC) or run another pass (any other key).
#include "console/presentation.h"
#include "platform/console.h"
#include "server/control.h"
#include "server/options.h"

namespace {

constexpr char kWindowTitle[] = "Serwer ECHO  ::  Quellmar";

}  // namespace

int main(int argc, char** argv) {
    if (const int status = HandleCommandLine(argc, argv); status >= 0) {
        return status;
    }
    SetConsoleTitleA(kWindowTitle);
    ShowBanner();
    while (RunPass() != kQuitKey) {
    }
    return kQuitKey;
}
