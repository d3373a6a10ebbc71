// The README's examples of running the server from a script or as a service, as they stand in
// the README: the script runs against the real program, and the systemd unit passes
// `systemd-analyze verify` against a scratch install with the program where the unit says.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "support/files.h"
#include "support/leftovers.h"
#include "support/server_session.h"
#include "support/tcp_client.h"

namespace {

namespace fs = std::filesystem;

using testing_support::ScratchFolder;

// The whole text of a file, "" when it cannot be read.
std::string ReadWholeFile(const fs::path& path) {
    return testing_support::ReadWholeFile(path.string());
}

// The scratch folder as a path, to join names to.
fs::path PathOf(const ScratchFolder& folder) {
    return folder.path();
}

// Runs a shell command line; its exit status, or -1 when it did not end normally.
int RunShell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const fs::path& path) {
    std::string quoted(1, '\'');
    quoted += path.string();
    quoted += '\'';
    return quoted;
}

const fs::path kSource = SERWER_ECHO_SOURCE_DIR;

// The example as the README shows it, in its code block.
void ExpectShownInTheReadme(const fs::path& example) {
    std::string block(1, '\n');
    block += ReadWholeFile(example);
    ASSERT_GT(block.size(), 1U) << example;
    block += "```\n";
    EXPECT_NE(ReadWholeFile(kSource / "README.md").find(block), std::string::npos)
        << example << " is not in the README as it stands";
}

TEST(ReadmeExamples, TheScriptServesOneClientAndStopsTheServer) {
    const fs::path script = kSource / "doc/examples/echo-peer.sh";
    ASSERT_NO_FATAL_FAILURE(ExpectShownInTheReadme(script));
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const int port = testing_support::FreeTcpPort();
    const fs::path program_folder = fs::path(testing_support::ProgramPath()).parent_path();
    // The script's server is in a session of its own: found by the mark, it is ended whatever
    // became of the script.
    testing_support::Leftovers leftovers;
    // In a session of its own, as a CI job or a unit runs it: no terminal anywhere.
    const int status =
        RunShell("cd " + Quoted(folder.path()) + " && " + leftovers.Mark() +
                 " PATH=" + Quoted(program_folder) + ":\"$PATH\" timeout 120 setsid -w sh " +
                 Quoted(script) + " " + std::to_string(port) + " > output 2>&1");
    const std::string output = ReadWholeFile(PathOf(folder) / "output");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("reply: hello, serwer-echo ended with 143"), std::string::npos) << output;
    const std::string log = ReadWholeFile(PathOf(folder) / "serwer-echo.log");
    EXPECT_NE(log.find("hello\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Odebrano i odes\u0142ano 5 bajt\u00f3w"), std::string::npos) << log;
}

TEST(ReadmeExamples, TheUnitPassesSystemdVerifyWithTheProgramWhereItSays) {
    const fs::path unit = kSource / "doc/examples/serwer-echo.service";
    ASSERT_NO_FATAL_FAILURE(ExpectShownInTheReadme(unit));
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const fs::path root = PathOf(folder) / "root";
    // Installed as the .deb installs it, under /usr, into the scratch root.
    ASSERT_EQ(RunShell("DESTDIR=" + Quoted(root) + " " + Quoted(CMAKE_COMMAND) + " --install " +
                       Quoted(SERWER_ECHO_BUILD_DIR) + " --prefix /usr > " +
                       Quoted(PathOf(folder) / "install.log") + " 2>&1"),
              0)
        << ReadWholeFile(PathOf(folder) / "install.log");
    const fs::path installed_unit = root / "usr/share/doc/serwer-echo/examples/serwer-echo.service";
    ASSERT_TRUE(fs::exists(installed_unit)) << "the unit is not installed as an example";
    EXPECT_TRUE(fs::exists(root / "usr/share/doc/serwer-echo/examples/echo-peer.sh"));
    EXPECT_FALSE(fs::exists(root / "etc/systemd") || fs::exists(root / "usr/lib/systemd"))
        << "the unit is installed as an example only, never enabled";
    // The units it depends on (sysinit.target, ...) are the system's; the unit is put where an
    // administrator would copy it.
    fs::create_directories(root / "usr/lib/systemd");
    ASSERT_EQ(RunShell("cp -a /usr/lib/systemd/system " + Quoted(root / "usr/lib/systemd/")), 0);
    fs::create_directories(root / "etc/systemd/system");
    fs::copy_file(installed_unit, root / "etc/systemd/system/serwer-echo.service");
    const fs::path report = PathOf(folder) / "verify.log";
    const int status =
        RunShell("MANPATH=" + Quoted(root / "usr/share/man") +
                 " systemd-analyze verify --root=" + Quoted(root) +
                 " /etc/systemd/system/serwer-echo.service > " + Quoted(report) + " 2>&1");
    EXPECT_EQ(status, 0) << ReadWholeFile(report);
    EXPECT_EQ(ReadWholeFile(report).find("serwer-echo"), std::string::npos)
        << ReadWholeFile(report);
}

}  // namespace
