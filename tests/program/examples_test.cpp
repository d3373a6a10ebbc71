// The README's examples of running the server from a script or as a service, as they stand in
// the README and installed from a scratch install: the script runs as a command against the real
// program, and fails with its cause, leaving no server behind, when the port is taken or ncat is
// missing, and ended early (Ctrl+C, kill, a hang-up) it stops its server; the systemd unit, as
// shipped and for port 7, passes `systemd-analyze verify` with the program where the unit says, its
// exposure stays within bounds and, item by item, it leaves open only what it must; its start limit
// can trip.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/files.h"
#include "support/leftovers.h"
#include "support/server_session.h"
#include "support/tcp_client.h"
#include "support/waiting.h"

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

// The build installed as the .deb installs it, under /usr, into the scratch root given.
void InstallUnder(const fs::path& root, const ScratchFolder& folder) {
    ASSERT_EQ(RunShell("DESTDIR=" + Quoted(root) + " " + Quoted(CMAKE_COMMAND) + " --install " +
                       Quoted(SERWER_ECHO_BUILD_DIR) + " --prefix /usr > " +
                       Quoted(PathOf(folder) / "install.log") + " 2>&1"),
              0)
        << ReadWholeFile(PathOf(folder) / "install.log");
}

const fs::path kInstalledScript = "usr/share/doc/serwer-echo/examples/echo-peer.sh";

// Whether a serwer-echo started with `--port PORT` still runs, as the command lines in /proc show.
bool ServerRunsOnPort(int port) {
    std::string wanted = "--port";
    wanted += '\0';
    wanted += std::to_string(port);
    wanted += '\0';
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string command = ReadWholeFile(entry.path() / "cmdline");
        if (command.find("serwer-echo") != std::string::npos &&
            command.find(wanted) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The installed script run as a command, in a session of its own as a CI job or a unit runs it
// (no terminal anywhere), from the folder given, with PATH as given and a Leftovers' mark, so that
// what it leaves running is found; its exit status. What it says goes to `output` there. A script
// still there 10 s after its time limit's SIGTERM (waiting for a server that does not end) is
// killed, so that the test goes on to end what it left.
int RunInstalledScript(const fs::path& root, const ScratchFolder& folder, const std::string& path,
                       int port, const std::string& mark) {
    return RunShell("cd " + Quoted(folder.path()) + " && " + mark + " PATH=" + path +
                    " timeout -k 10 120 setsid -w " + Quoted(root / kInstalledScript) + " " +
                    std::to_string(port) + " > output 2>&1");
}

// The folder the program was built in, then the system's PATH.
std::string ProgramThenSystemPath() {
    return Quoted(fs::path(testing_support::ProgramPath()).parent_path()) + ":\"$PATH\"";
}

TEST(ReadmeExamples, TheScriptServesOneClientAndStopsTheServer) {
    const fs::path script = kSource / "doc/examples/echo-peer.sh";
    ASSERT_NO_FATAL_FAILURE(ExpectShownInTheReadme(script));
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const fs::path root = PathOf(folder) / "root";
    ASSERT_NO_FATAL_FAILURE(InstallUnder(root, folder));
    const int port = testing_support::FreeTcpPort();
    // The script's server is in a session of its own: found by the mark, it is ended whatever
    // became of the script.
    testing_support::Leftovers leftovers;
    const int status =
        RunInstalledScript(root, folder, ProgramThenSystemPath(), port, leftovers.Mark());
    const std::string output = ReadWholeFile(PathOf(folder) / "output");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("reply: hello, serwer-echo ended with 143"), std::string::npos) << output;
    const std::string log = ReadWholeFile(PathOf(folder) / "serwer-echo.log");
    EXPECT_NE(log.find("hello\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Odebrano i odes\u0142ano 5 bajt\u00f3w"), std::string::npos) << log;
    // The one client is the script's: nothing probed the port before it.
    EXPECT_EQ(log.find("Zako\u0144czono po\u0142\u0105czenie z klientem."),
              log.rfind("Zako\u0144czono po\u0142\u0105czenie z klientem."))
        << log;
}

// Another program listens on the port: the script fails, says why (the server's error number
// for a port in use) and leaves no server behind.
TEST(ReadmeExamples, TheScriptNamesATakenPortAndLeavesNothingRunning) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const fs::path root = PathOf(folder) / "root";
    ASSERT_NO_FATAL_FAILURE(InstallUnder(root, folder));
    testing_support::HeldPort taken;
    ASSERT_TRUE(taken.listening());
    testing_support::Leftovers leftovers;
    const int status =
        RunInstalledScript(root, folder, ProgramThenSystemPath(), taken.port(), leftovers.Mark());
    const std::string output = ReadWholeFile(PathOf(folder) / "output");
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("could not listen on 127.0.0.1:" + std::to_string(taken.port())),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Funkcja bind() zako\u0144czona b\u0142\u0119dem nr [10048]"),
              std::string::npos)
        << output;
    EXPECT_FALSE(ServerRunsOnPort(taken.port()));
}

// Without ncat, the example's client, the script says so before it starts anything.
TEST(ReadmeExamples, TheScriptSaysWhenNcatIsMissing) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const fs::path root = PathOf(folder) / "root";
    ASSERT_NO_FATAL_FAILURE(InstallUnder(root, folder));
    // A PATH with the program and the system's tools the script uses, and no ncat.
    const fs::path tools = PathOf(folder) / "bin";
    fs::create_directories(tools);
    fs::create_symlink(testing_support::ProgramPath(), tools / "serwer-echo");
    for (const char* tool : {"setsid", "grep", "sed", "sleep", "timeout"}) {
        fs::create_symlink(fs::path("/usr/bin") / tool, tools / tool);
    }
    const int port = testing_support::FreeTcpPort();
    testing_support::Leftovers leftovers;
    const int status = RunInstalledScript(root, folder, Quoted(tools), port, leftovers.Mark());
    const std::string output = ReadWholeFile(PathOf(folder) / "output");
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("ncat, the example's client, is not on PATH"), std::string::npos)
        << output;
    EXPECT_FALSE(ServerRunsOnPort(port));
}

// How the script is ended early: Ctrl+C (SIGINT to its process group, as a terminal sends it),
// `kill` (SIGTERM to the script alone), its terminal closed (SIGHUP to its process group).
struct EarlyEnd {
    const char* name;
    int signal_number;
    bool to_group;
};

void PrintTo(const EarlyEnd& end, std::ostream* out) {
    *out << end.name;
}

// The installed script started as RunInstalledScript starts it (a session of its own, from the
// folder, with the PATH and the mark given, what it says to `output`), but not waited for: its
// PID, the leader of its session and process group; -1 when it could not be started.
pid_t StartInstalledScript(const fs::path& root, const ScratchFolder& folder, int port,
                           const std::string& mark) {
    const char* system_path = std::getenv("PATH");
    const std::string path = fs::path(testing_support::ProgramPath()).parent_path().string() + ":" +
                             (system_path != nullptr ? system_path : "/usr/bin:/bin");
    std::vector<std::string> arguments = {
        "/bin/sh",
        "-c",
        "cd \"$1\" && exec env \"$2\" PATH=\"$3\" \"$4\" \"$5\" > output 2>&1",
        "sh",
        folder.path(),
        mark,
        path,
        (root / kInstalledScript).string(),
        std::to_string(port)};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Whether one of the process's children runs `command` (its name as /proc gives it).
bool HasChildRunning(pid_t pid, const std::string& command) {
    std::istringstream children(ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" +
                                              std::to_string(pid) + "/children"));
    pid_t child = 0;
    while (children >> child) {
        if (ReadWholeFile("/proc/" + std::to_string(child) + "/comm") == command + "\n") {
            return true;
        }
    }
    return false;
}

// The child's wait status once it has ended, at most `timeout` from now; none if it runs on.
std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = testing_support::waiting::Clock::now() + timeout;
    for (int step = 0; step < testing_support::waiting::kMaxLoopSteps; ++step) {
        int status = 0;
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            return status;
        }
        if (reaped < 0 || testing_support::waiting::Clock::now() >= deadline) {
            return std::nullopt;
        }
        usleep(1000);
    }
    return std::nullopt;
}

class ScriptEndedEarlyTest : public ::testing::TestWithParam<EarlyEnd> {};

// Ended while it waits for its server to listen, the script stops the server it started, and ends
// as its trap for the signal says (128 + the signal's number). Its log is /dev/null, so that the
// row it waits for never comes: the real server runs, and the script waits on, for 10 s at most;
// the signal comes once it has begun that wait (its first pause between two looks at the log).
TEST_P(ScriptEndedEarlyTest, EndedWhileItWaitsForTheServerItLeavesNothingRunning) {
    const EarlyEnd& end = GetParam();
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const fs::path root = PathOf(folder) / "root";
    ASSERT_NO_FATAL_FAILURE(InstallUnder(root, folder));
    fs::create_symlink("/dev/null", PathOf(folder) / "serwer-echo.log");
    const int port = testing_support::FreeTcpPort();
    // Whatever the script leaves carries the mark, and is ended at the end, pass or fail.
    testing_support::Leftovers leftovers;
    const pid_t script = StartInstalledScript(root, folder, port, leftovers.Mark());
    ASSERT_GT(script, 0);
    const auto deadline = testing_support::waiting::Clock::now() + std::chrono::seconds(60);
    bool waiting = false;
    std::optional<int> status;
    for (int step = 0; step < testing_support::waiting::kMaxLoopSteps && !waiting && !status &&
                       testing_support::waiting::Clock::now() < deadline;
         ++step) {
        usleep(1000);
        waiting = ServerRunsOnPort(port) && HasChildRunning(script, "sleep");
        status = WaitForChild(script, std::chrono::milliseconds(0));
    }
    ASSERT_FALSE(status.has_value())
        << "the script ended by itself first: " << ReadWholeFile(PathOf(folder) / "output");
    ASSERT_TRUE(waiting) << "the script never waited for its server";

    ASSERT_EQ(kill(end.to_group ? -script : script, end.signal_number), 0);
    status = WaitForChild(script, std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the script still runs 30 s after the signal";
    const std::string output = ReadWholeFile(PathOf(folder) / "output");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + end.signal_number)
        << *status << " " << output;
    // The script has waited for its server's end: it is gone at once.
    EXPECT_FALSE(ServerRunsOnPort(port)) << "the script's server outlived it";
    // Nothing else the script started is left either, once each has ended as it would.
    const auto settled = testing_support::waiting::Clock::now() + std::chrono::seconds(10);
    std::vector<pid_t> left = leftovers.Running();
    for (int step = 0;
         step < 1000 && !left.empty() && testing_support::waiting::Clock::now() < settled; ++step) {
        usleep(10'000);
        left = leftovers.Running();
    }
    std::string named;
    for (const pid_t pid : left) {
        named += " " + std::to_string(pid) + " " +
                 ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
    }
    EXPECT_EQ(named, "") << "left running";
}

INSTANTIATE_TEST_SUITE_P(ReadmeExamples, ScriptEndedEarlyTest,
                         ::testing::Values(EarlyEnd{"ctrl_c", SIGINT, true},
                                           EarlyEnd{"kill", SIGTERM, false},
                                           EarlyEnd{"hang_up", SIGHUP, true}),
                         [](const ::testing::TestParamInfo<EarlyEnd>& info) {
                             return std::string(info.param.name);
                         });

// The installed script run by the shell named (dash, Debian's sh, which reports a job's end by a
// signal where bash does not), with the argument given, as RunInstalledScript runs it; its
// standard output goes to `output` there, its standard error to `errors`.
int RunInstalledScriptBy(const std::string& shell, const fs::path& root,
                         const ScratchFolder& folder, const std::string& argument,
                         const std::string& mark) {
    return RunShell("cd " + Quoted(folder.path()) + " && " + mark +
                    " PATH=" + ProgramThenSystemPath() + " timeout -k 10 120 setsid -w " + shell +
                    " " + Quoted(root / kInstalledScript) + " " + argument + " > output 2> errors");
}

// A run that succeeds says nothing on standard error: under dash the server's end by the SIGTERM
// the script sends is no "Terminated" there. dash reports it only when its wait is the one that
// finds the end, so each of several runs must be quiet.
TEST(ReadmeExamples, TheScriptSaysNothingOnStandardErrorWhenItSucceedsUnderDash) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const fs::path root = PathOf(folder) / "root";
    ASSERT_NO_FATAL_FAILURE(InstallUnder(root, folder));
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        testing_support::Leftovers leftovers;
        const int status = RunInstalledScriptBy(
            "dash", root, folder, std::to_string(testing_support::FreeTcpPort()), leftovers.Mark());
        const std::string output = ReadWholeFile(PathOf(folder) / "output");
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("reply: hello, serwer-echo ended with 143"), std::string::npos)
            << output;
        EXPECT_EQ(ReadWholeFile(PathOf(folder) / "errors"), "");
    }
}

// A port the server refuses ends it before it listens: the script names the cause, the server's
// own line, and leaves nothing running.
TEST(ReadmeExamples, TheScriptNamesTheCauseOfAPortTheServerRefuses) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const fs::path root = PathOf(folder) / "root";
    ASSERT_NO_FATAL_FAILURE(InstallUnder(root, folder));
    testing_support::Leftovers leftovers;
    const int status = RunInstalledScriptBy("dash", root, folder, "abc", leftovers.Mark());
    const std::string errors = ReadWholeFile(PathOf(folder) / "errors");
    EXPECT_EQ(status, 1) << errors;
    EXPECT_EQ(errors,
              "echo-peer.sh: serwer-echo could not listen on 127.0.0.1:abc (it ended with 2): "
              "serwer-echo: not a port number 1-65535 / to nie jest numer portu 1-65535: 'abc'\n");
    EXPECT_TRUE(leftovers.Running().empty());
}

// The unit as an administrator would use it: as shipped, or for port 7 with the right to bind
// it, its commented lines put in place of the empty bounding set.
struct UnitVariant {
    const char* name;
    bool port_7;
    // The highest overall exposure `systemd-analyze security` may give, in tenths. The scores are
    // those of Debian 12's systemd 252: they move between versions.
    int exposure_tenths;
};

// The items of `systemd-analyze security` (systemd 252) that the shipped unit leaves open; every
// other item passes. An item that comes open (a wider system call filter, a protection dropped)
// shows here even when the overall exposure stays under its bound.
const std::set<std::string> kOpenItems = {
    "RootDirectory=/RootImage=",                 // the program from the host's /usr/bin
    "RestrictAddressFamilies=~AF_UNIX",          // the notify socket and the name service
    "RestrictAddressFamilies=~AF_(INET|INET6)",  // the clients and the name lookups
    "PrivateNetwork=",                           // it serves the host's network
    "PrivateUsers=",
    "DeviceAllow=",  // ProtectClock= leaves the clock's device readable
    "IPAddressDeny=",
};
// For port 7, the right to bind it, too.
const std::set<std::string> kOpenItemsForPort7 = {
    "AmbientCapabilities=",
    "CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE|BROADCAST|RAW)",
};

// The items a `systemd-analyze security` table marks open: the name after each row's cross.
std::set<std::string> OpenSecurityItems(const std::string& table) {
    const std::string mark = "\u2717 ";
    std::set<std::string> items;
    std::istringstream rows(table);
    std::string row;
    while (std::getline(rows, row)) {
        std::istringstream words(row.rfind(mark, 0) == 0 ? row.substr(mark.size()) : "");
        std::string name;
        if (words >> name) {
            items.insert(name);
        }
    }
    return items;
}

// The items of `from` that `than` lacks, one a line.
std::string ItemsBeyond(const std::set<std::string>& from, const std::set<std::string>& than) {
    std::string listed;
    for (const std::string& item : from) {
        if (!than.contains(item)) {
            listed += "  " + item + "\n";
        }
    }
    return listed;
}

void PrintTo(const UnitVariant& variant, std::ostream* out) {
    *out << variant.name;
}

// Replaces the one occurrence of `from` in the text; false when it is not there once.
bool ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
        return false;
    }
    text.replace(at, from.size(), to);
    return true;
}

class ExampleUnitTest : public ::testing::TestWithParam<UnitVariant> {};

TEST_P(ExampleUnitTest, PassesSystemdVerifyWithTheProgramWhereItSaysAndIsHardened) {
    const fs::path unit = kSource / "doc/examples/serwer-echo.service";
    ASSERT_NO_FATAL_FAILURE(ExpectShownInTheReadme(unit));
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const fs::path root = PathOf(folder) / "root";
    ASSERT_NO_FATAL_FAILURE(InstallUnder(root, folder));
    const fs::path installed_unit = root / "usr/share/doc/serwer-echo/examples/serwer-echo.service";
    ASSERT_TRUE(fs::exists(installed_unit)) << "the unit is not installed as an example";
    EXPECT_TRUE(fs::exists(root / kInstalledScript));
    EXPECT_EQ(fs::status(root / kInstalledScript).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec)
        << "the script is not installed with mode 755";
    EXPECT_FALSE(fs::exists(root / "etc/systemd") || fs::exists(root / "usr/lib/systemd"))
        << "the unit is installed as an example only, never enabled";
    std::string text = ReadWholeFile(installed_unit);
    if (GetParam().port_7) {
        ASSERT_TRUE(ReplaceOnce(text, " --port 7777 ", " --port 7 "));
        ASSERT_TRUE(ReplaceOnce(text, "\nCapabilityBoundingSet=\n", "\n"));
        ASSERT_TRUE(ReplaceOnce(text, "\n#CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
                                "\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"));
        ASSERT_TRUE(ReplaceOnce(text, "\n#AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
                                "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"));
    }
    // The units it depends on (sysinit.target, ...) are the system's; the unit is put where an
    // administrator would copy it.
    fs::create_directories(root / "usr/lib/systemd");
    ASSERT_EQ(RunShell("cp -a /usr/lib/systemd/system " + Quoted(root / "usr/lib/systemd/")), 0);
    fs::create_directories(root / "etc/systemd/system");
    const fs::path placed = root / "etc/systemd/system/serwer-echo.service";
    {
        std::ofstream out(placed);
        out << text;
    }
    const fs::path report = PathOf(folder) / "verify.log";
    const int status =
        RunShell("MANPATH=" + Quoted(root / "usr/share/man") +
                 " systemd-analyze verify --root=" + Quoted(root) +
                 " /etc/systemd/system/serwer-echo.service > " + Quoted(report) + " 2>&1");
    EXPECT_EQ(status, 0) << ReadWholeFile(report);
    EXPECT_EQ(ReadWholeFile(report).find("serwer-echo"), std::string::npos)
        << ReadWholeFile(report);
    const fs::path security = PathOf(folder) / "security.log";
    const int exposure = RunShell("systemd-analyze security --offline=yes --threshold=" +
                                  std::to_string(GetParam().exposure_tenths) + " " +
                                  Quoted(placed) + " > " + Quoted(security) + " 2>&1");
    EXPECT_EQ(exposure, 0) << "exposure above " << GetParam().exposure_tenths / 10.0
                           << " (systemd 252):\n"
                           << ReadWholeFile(security);
    // Item by item: what the unit leaves open is just what it must.
    std::set<std::string> must_be_open = kOpenItems;
    if (GetParam().port_7) {
        must_be_open.insert(kOpenItemsForPort7.begin(), kOpenItemsForPort7.end());
    }
    const std::string table = ReadWholeFile(security);
    const std::set<std::string> open = OpenSecurityItems(table);
    EXPECT_EQ(ItemsBeyond(open, must_be_open), "") << "open, the sandbox widened:\n" << table;
    EXPECT_EQ(ItemsBeyond(must_be_open, open), "") << "no longer open: take it off the list\n"
                                                   << table;
}

INSTANTIATE_TEST_SUITE_P(ReadmeExamples, ExampleUnitTest,
                         ::testing::Values(UnitVariant{"as_shipped", false, 16},
                                           UnitVariant{"for_port_7", true, 20}),
                         [](const ::testing::TestParamInfo<UnitVariant>& info) {
                             return std::string(info.param.name);
                         });

// The value of a setting the unit gives once, -1 when it does not.
long SettingOf(const std::string& unit, const std::string& name) {
    const std::string key = "\n" + name + "=";
    const std::size_t at = unit.find(key);
    if (at == std::string::npos || unit.find(key, at + 1) != std::string::npos) {
        return -1;
    }
    return std::strtol(unit.c_str() + at + key.size(), nullptr, 10);
}

// A port that stays taken restarts the unit only so often: its start limit can trip, given the
// wait before each restart (the default limit, 5 starts in 10 s, never trips with RestartSec=5).
TEST(ReadmeExamples, TheUnitsStartLimitCanTrip) {
    const std::string unit = ReadWholeFile(kSource / "doc/examples/serwer-echo.service");
    const std::string unit_section = unit.substr(0, unit.find("\n[Service]"));
    const long interval = SettingOf(unit_section, "StartLimitIntervalSec");
    const long burst = SettingOf(unit_section, "StartLimitBurst");
    const long restart_wait = SettingOf(unit, "RestartSec");
    ASSERT_GT(interval, 0) << "no StartLimitIntervalSec= in [Unit]";
    ASSERT_GT(burst, 0) << "no StartLimitBurst= in [Unit]";
    ASSERT_GT(restart_wait, 0);
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
    EXPECT_LT((burst - 1) * restart_wait, interval)
        << burst << " starts " << restart_wait << " s apart never fit in " << interval << " s";
}

}  // namespace
