#include "wine_fixture.h"

#include <sys/stat.h>

#include "support/utf8.h"

namespace wine_test {
namespace {

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

}  // namespace

std::string CrtText(std::string_view cp852) {
    std::string kept;
    for (const char c : cp852) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 || byte > 0x9F) {
            kept += c;
        } else if (!kept.empty()) {
            kept.pop_back();
        }
    }
    std::string utf8;
    for (const char c : kept) {
        testing_support::AppendUtf8(utf8, static_cast<unsigned char>(c));  // Latin-1
    }
    return utf8;
}

std::vector<std::string> WineEnvironment() {
    const std::string dir = kWineDir;
    return {"WINEPREFIX=" + dir + "/prefix", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
            // Wine takes the console's code page from the locale: Polish gives 852.
            "LOCPATH=" + dir + "/locale", "LANG=pl_PL.UTF-8", "LC_ALL=pl_PL.UTF-8",
            "DISPLAY=", "WAYLAND_DISPLAY="};
}

testing_support::ServerLaunch WineServer() {
    testing_support::ServerLaunch launch;
    launch.runner = {kWine};
    launch.program = kExe;
    launch.env = WineEnvironment();
    launch.status_text = CrtText;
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
    // The windows.build_exe test builds both programs before any test here runs.
    ASSERT_TRUE(Exists(kExe)) << kExe << " is not built: the windows.build_exe test builds it";
    ASSERT_TRUE(Exists(kConsoleDriver))
        << kConsoleDriver << " is not built: the windows.build_exe test builds it";
    ASSERT_TRUE(Exists(std::string(kWineDir) + "/prefix/system.reg"))
        << "no Wine prefix in " << kWineDir << ": the windows.prepare_wine test makes it";
}

}  // namespace wine_test
