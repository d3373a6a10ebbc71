// The terminal hangs up (its window is closed) while a key is awaited, at the port field and at
// the restart prompt, with SIGHUP ending the program or ignored from the start (nohup): the
// program ends at once without spinning, with the status and message each way promises, and the
// redirected log's last row ended.
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "reliability_support.h"
#include "support/leftovers.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::TerminalSession;

constexpr std::string_view kCannotRead =
    "serwer-echo: a terminal is needed (cannot read /dev/tty) / potrzebny jest terminal (nie "
    "mo\u017cna odczyta\u0107 /dev/tty)\n";

struct HangUp {
    const char* name;
    bool at_restart_prompt;  // otherwise in the port field, with two digits typed
    bool nohup;
};

void PrintTo(const HangUp& hang_up, std::ostream* out) {
    *out << hang_up.name;
}

// The bytes a process has read so far (its rchar), -1 if unknown.
long BytesRead(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    long value = -1;
    while (io >> name >> value) {
        if (name == "rchar:") {
            return value;
        }
    }
    return -1;
}

// Whether the process waits in poll() (x86-64's poll or ppoll), as a key read does once it has
// taken every key it read.
bool WaitsInPoll(pid_t pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return static_cast<bool>(syscall >> number) && (number == 7 || number == 271);
}

class HangUpTest : public ::testing::TestWithParam<HangUp> {};

TEST_P(HangUpTest, EndsAtOnceWithTheLogWholeAndWithoutSpinning) {
    const HangUp& hang_up = GetParam();
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const std::string log = folder.File("log");
    const std::string errors = folder.File("errors");
    // nohup takes standard input off the terminal; descriptor 3 keeps it open, as the shell that
    // started the program would, so that the pty's output is not taken for ended meanwhile.
    const std::string command = hang_up.nohup ? "exec nohup \"$0\" > \"$1\" 2> \"$2\" 3<&0"
                                              : "exec \"$0\" > \"$1\" 2> \"$2\"";
    testing_support::LaunchOptions options;
    options.rows = 40;
    TerminalSession session({"/bin/sh", "-c", command, ProgramPath(), log, errors}, options);
    ASSERT_TRUE(session.WaitForText(kPortPrompt))
        << session.Screen() << testing::PrintToString(session.RawOutput()) << ReadWholeFile(errors);
    ASSERT_TRUE(session.WaitFor([&] { return ReadsKeys(session); })) << session.Screen();
    std::string last_row;
    if (hang_up.at_restart_prompt) {
        session.Type("0\r");  // refused: the restart prompt follows
        ASSERT_TRUE(session.WaitForText(kRestartPrompt)) << session.Screen();
        last_row = std::string(kUnloaded);
    } else {
        // The field's digits go to the redirected log, a row begun that only its end writes.
        const long read_before = BytesRead(session.pid());
        ASSERT_GE(read_before, 0);
        session.Type("12");
        // Read, and then taken by the field: the key read waits again for the next key.
        ASSERT_TRUE(session.WaitFor([&] {
            return BytesRead(session.pid()) >= read_before + 2 && WaitsInPoll(session.pid());
        })) << "the digits were not read";
        last_row = "12";
    }
    ASSERT_TRUE(session.WaitFor([&] { return ReadsKeys(session); })) << session.Screen();

    session.HangUp();
    const std::optional<int> status = session.WaitForExit(seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the hang-up";
    EXPECT_EQ(status, hang_up.nohup ? 1 : 128 + SIGHUP);
    ASSERT_TRUE(session.CpuTime().has_value());
    EXPECT_LT(*session.CpuTime(), milliseconds(500)) << "it spun before it ended";

    const std::string error_text = ReadWholeFile(errors);
    if (hang_up.nohup) {
        EXPECT_EQ(CountIn(error_text, kCannotRead), 1) << error_text;
        EXPECT_EQ(
            error_text.substr(error_text.size() - std::min(error_text.size(), kCannotRead.size())),
            kCannotRead)
            << error_text;
    } else {
        EXPECT_EQ(error_text.find("serwer-echo"), std::string::npos) << error_text;
    }
    const std::string log_text = ReadWholeFile(log);
    ASSERT_FALSE(log_text.empty());
    EXPECT_EQ(log_text.back(), '\n') << "the log's last row is ended";
    const std::size_t row_start = log_text.rfind('\n', log_text.size() - 2);
    const std::string final_row =
        log_text.substr(row_start == std::string::npos ? 0 : row_start + 1);
    EXPECT_NE(final_row.find(last_row), std::string::npos) << testing::PrintToString(log_text);
    EXPECT_EQ(CountIn(log_text, last_row + "\n"), 1) << testing::PrintToString(log_text);
    // Every row standard output showed, each whole, in its order, and nothing else: the stamped
    // rows hold their text after the stamp, the field's digits are a row of their own after the
    // log's label of it.
    std::vector<std::pair<std::string, bool>> rows = {{kLoaded, false}};  // text, the whole row
    if (hang_up.at_restart_prompt) {
        rows.insert(rows.end(), {{LogPortRow("0"), true},
                                 {"Gniazdo utworzone [socket #", false},
                                 {Indented("Numer portu 0 jest poza zakresem 1-65535"), true},
                                 {kSocketClosed, false},
                                 {kUnloaded, false}});
    } else {
        rows.push_back({LogPortRow("12"), true});
    }
    std::vector<std::string> log_rows;
    for (std::size_t start = 0; start < log_text.size();) {
        const std::size_t end = log_text.find('\n', start);
        log_rows.push_back(log_text.substr(start, end - start));
        start = end == std::string::npos ? log_text.size() : end + 1;
    }
    ASSERT_EQ(log_rows.size(), rows.size()) << testing::PrintToString(log_text);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].second) {
            EXPECT_EQ(log_rows[i], rows[i].first) << "row " << i;
        } else {
            EXPECT_NE(log_rows[i].find(rows[i].first), std::string::npos)
                << "row " << i << ": " << log_rows[i];
        }
    }
}

// The kernel's SIGHUP usually reaches the program before its key read sees the terminal gone, and
// ends it first. Under a host that outlives the hang-up, no SIGHUP comes from the kernel at all:
// the key read is the first to know, and the program still ends as SIGHUP ends it.
TEST(HangUpOrderTest, KeyReadThatSeesTheHangUpFirstEndsAsSighupWould) {
    // The host's job is ended by its session once the host has gone, pass or fail.
    testing_support::Leftovers job;
    TerminalSession session({JOB_HOST_PROGRAM, ProgramPath()});
    job.AddSession(session.pid());
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    ASSERT_TRUE(session.WaitFor([&] { return ReadsKeys(session); })) << session.Screen();
    session.HangUp();
    EXPECT_EQ(session.WaitForExit(seconds(5)), 128 + SIGHUP) << "the host's report of its job";
}

INSTANTIATE_TEST_SUITE_P(KeyReads, HangUpTest,
                         ::testing::Values(HangUp{"port_field", false, false},
                                           HangUp{"port_field_nohup", false, true},
                                           HangUp{"restart_prompt", true, false},
                                           HangUp{"restart_prompt_nohup", true, true}),
                         [](const ::testing::TestParamInfo<HangUp>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reliability
