// The Wine suite's fixture: serwer-echo.exe or the driver under Wine's console.
#include "wine_fixture.h"

#include <sys/stat.h>

namespace wine_test {
namespace {

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

}  // namespace

std::vector<std::string> WineEnvironment() {
    const std::string dir = kWineDir;
    return {"WINEPREFIX=" + dir + "/prefix", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
            // Wine takes the console's code page from the locale: Polish gives 852.
            "LOCPATH=" + dir + "/locale", "LANG=pl_PL.UTF-8", "LC_ALL=pl_PL.UTF-8",
            "DISPLAY=", "WAYLAND_DISPLAY="};
}

std::vector<std::string> WineEnvironmentWithCodePage437() {
    std::vector<std::string> env = WineEnvironment();
    for (std::string& entry : env) {
        if (entry.starts_with("LANG=") || entry.starts_with("LC_ALL=")) {
            entry = entry.substr(0, entry.find('=') + 1) + "C.UTF-8";
        }
    }
    return env;
}

std::vector<std::string> WithStandardOutputTo(const std::string& log,
                                              const std::vector<std::string>& program) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\"", "sh",
                                     log};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

testing_support::ServerLaunch WineServer() {
    testing_support::ServerLaunch launch;
    launch.runner = {kWine};
    launch.program = kExe;
    launch.env = WineEnvironment();
    launch.first_screen = kFirstScreen;
    launch.reply = kReply;
    // Wine's console writes each echoed byte to the terminal, and stalls the program when nobody
    // reads the terminal.
    launch.pump_slice = milliseconds(20);
    // Until the program first reads a key, the terminal is still line-edited by the kernel.
    launch.wait_for_console = true;
    return launch;
}

void WineServerTest::SetUp() {
    ExpectWineSetUp();
}

void ExpectWineSetUp() {
    // The windows.build_exe test builds both programs before any test here runs.
    ASSERT_TRUE(Exists(kExe)) << kExe << " is not built: the windows.build_exe test builds it";
    ASSERT_TRUE(Exists(kConsoleDriver))
        << kConsoleDriver << " is not built: the windows.build_exe test builds it";
    ASSERT_TRUE(Exists(std::string(kWineDir) + "/prefix/system.reg"))
        << "no Wine prefix in " << kWineDir << ": the windows.prepare_wine test makes it";
}

}  // namespace wine_test
