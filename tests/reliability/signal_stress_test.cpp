// Signals at every moment while a client streams: the terminal layer's handlers never write in
// the middle of the program's own writes, nor act on state the program is halfway through
// changing; the echo comes back byte for byte, and a SIGTERM leaves the log's last row ended.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "job_host.h"
#include "reliability_support.h"
#include "support/leftovers.h"
#include "support/tcp_client.h"
#include "support/utf8.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The stop and the continue show nowhere on the terminal: their state is looked at this often.
constexpr milliseconds kSlice{1};

// The offset of the first escape sequence or UTF-8 character that something else cuts into; npos
// when every one is whole. A sequence or character that the end of the text cuts is whole as far
// as it goes: the rest may simply not have been read yet.
std::size_t FindCutSequence(const std::string& raw) {
    const std::size_t n = raw.size();
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(raw[at]); };
    while (i < n) {
        const unsigned char c = byte(i);
        if (c == 0x1B) {
            if (i + 1 >= n) {
                return std::string::npos;
            }
            std::size_t j = i + 2;
            if (raw[i + 1] == '[') {  // CSI: parameters, intermediates, one final byte
                while (j < n && byte(j) >= 0x30 && byte(j) <= 0x3F) {
                    ++j;
                }
                while (j < n && byte(j) >= 0x20 && byte(j) <= 0x2F) {
                    ++j;
                }
                if (j >= n) {
                    return std::string::npos;
                }
                if (byte(j) < 0x40 || byte(j) > 0x7E) {
                    return i;
                }
            } else if (raw[i + 1] == ']') {  // OSC: text up to BEL
                while (j < n && byte(j) != 0x07 && byte(j) >= 0x20) {
                    ++j;
                }
                if (j >= n) {
                    return std::string::npos;
                }
                if (byte(j) != 0x07) {
                    return i;
                }
            } else {
                return i;
            }
            i = j + 1;
        } else if (c >= 0x80) {
            const testing_support::Utf8Character character =
                testing_support::ReadUtf8Character(raw, i);
            if (character.kind == testing_support::Utf8Character::kCutByEnd) {
                return std::string::npos;
            }
            if (character.kind == testing_support::Utf8Character::kInvalid) {
                return i;
            }
            i += character.length;
        } else {
            ++i;
        }
    }
    return std::string::npos;
}

// The text around an offset, with its control bytes spelled out, for a failure's message.
std::string Around(const std::string& raw, std::size_t at) {
    const std::size_t from = at > 40 ? at - 40 : 0;
    std::string shown;
    for (std::size_t i = from; i < raw.size() && i < at + 60; ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

TEST(SignalStressCheckTest, FindCutSequenceTellsWholeFromCut) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t cut_at;
    };
    const Case cases[] = {
        {"plain", "abc\r\n", std::string::npos},
        {"colour", "\x1b[0;90;40m13:56", std::string::npos},
        {"title", "\x1b]0;Serwer \xE2\x94\x80\x07x", std::string::npos},
        {"glyphs", "\xC5\xBC\xE2\x95\x90\xF0\x9F\x98\x80", std::string::npos},
        {"cut by the end", "ab\x1b[0;9", std::string::npos},
        {"colour cut by a reset", "\x1b[0;\x1b[0m\x1b[23;0t", 0},
        {"colour cut by a row end", "x\x1b[0;\r\n90;40m", 1},
        {"glyph cut by a reset", "a\xC5\x1b[0m", 1},
        {"title cut", "\x1b]0;Ser\x1b[0m", 0},
        {"stray continuation", "a\xBC", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindCutSequence(c.text), c.cut_at) << c.name;
    }
}

// A client that sends chunks and checks each echo, byte for byte, on a thread of its own until
// told to stop. Its bytes cover every value, so that the screen gets one- to three-byte glyphs.
struct StreamingClient {
    explicit StreamingClient(TcpClient connected) : client(std::move(connected)) {}

    void Run() {
        Exchange();
        done = true;
    }

    void Exchange() {
        std::string chunk;
        for (int i = 0; i < 700; ++i) {
            chunk += static_cast<char>((i * 7 + 1) % 256);
        }
        while (!stop.load()) {
            if (!client.SendAll(chunk)) {
                failed = "send failed";
                return;
            }
            const std::optional<std::string> back =
                client.ReceiveExactly(chunk.size(), seconds(20));
            if (!back.has_value()) {
                failed = "no echo";
                return;
            }
            if (*back != chunk) {
                failed = "echo differs";
                return;
            }
            echoed += back->size();
        }
    }

    TcpClient client;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<std::size_t> echoed{0};
    std::string failed;
};

// The program runs as the foreground job of job_host, so that each SIGTSTP really stops it (a
// session leader's process group on a pty is orphaned and never stops) and each continue gives
// it its terminal back, as a shell's `fg` does. What reaches the terminal must hold only whole
// escape sequences and whole UTF-8 characters.
TEST(SignalStressTest, StopsAndContinuesWhileAClientStreamsLeaveEverySequenceWhole) {
    testing_support::LaunchOptions options;
    options.rows = 30;
    // The host's job is ended by its session once the host has gone, pass or fail.
    testing_support::Leftovers job;
    TerminalSession session({JOB_HOST_PROGRAM, ProgramPath()}, options);
    job.AddSession(session.pid());
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    const pid_t server = JobPid(session);
    ASSERT_GT(server, 0) << session.RawOutput();
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");
    ASSERT_TRUE(session.WaitForText(kWaiting)) << session.Screen();
    std::optional<TcpClient> connected = TcpClient::Connect(port);
    ASSERT_TRUE(connected.has_value());
    StreamingClient streaming(std::move(*connected));
    std::thread client_thread([&] { streaming.Run(); });

    // Stop, then continue as `fg` does, round after round. Between rounds the terminal is not
    // read for a few milliseconds, so that the program's writes are often blocked on a full
    // terminal when the next stop comes: a write cut short by a signal is where a handler could
    // write between its halves. Each round must see the program stopped and then running again;
    // what reached the terminal is looked at once they are over. As many rounds as 12 s allow,
    // and at least kLeastRounds however loaded the machine is (within a minute).
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + seconds(12);
    const Clock::time_point last_end = start + seconds(60);
    // A loaded machine running the sanitizers' build manages 50 to 250 rounds in the 12 s, the
    // fewest beside the heaviest tests: the floor leaves a margin of five.
    constexpr int kLeastRounds = 10;
    int rounds = 0;
    int rounds_in_time = 0;
    int signals_sent = 0;
    bool stopped_each_time = true;
    bool continued_each_time = true;
    for (; rounds < 5000 && (Clock::now() < end || rounds < kLeastRounds) &&
           Clock::now() < last_end && streaming.failed.empty();
         ++rounds) {
        rounds_in_time += Clock::now() < end ? 1 : 0;
        std::this_thread::sleep_for(milliseconds(1 + rounds % 4));
        const std::string syscall_at =
            ReadWholeFile("/proc/" + std::to_string(server) + "/syscall").substr(0, 12);
        if (kill(server, SIGTSTP) != 0) {
            break;  // the program has gone: the state below says so
        }
        ++signals_sent;
        if (!session.WaitFor([&] { return ProcessState(server) == 'T'; }, seconds(10), kSlice)) {
            stopped_each_time = false;
            break;
        }
        session.Signal(job_host::kFgSignal);  // the host gives the terminal back and sends SIGCONT
        ++signals_sent;
        if (!session.WaitFor([&] { return ProcessState(server) != 'T'; }, seconds(10), kSlice)) {
            continued_each_time = false;
            break;
        }
    }
    // The client ends its last exchange, which needs the terminal read for the echo to come.
    streaming.stop = true;
    session.WaitFor([&] { return streaming.done.load(); }, seconds(25), kSlice);
    client_thread.join();

    std::cout << "signals sent " << signals_sent << " (SIGTSTP and SIGCONT), rounds " << rounds
              << " (" << rounds_in_time << " begun within 12 s, at least " << kLeastRounds
              << " wanted), bytes echoed " << streaming.echoed.load() << "\n";
    EXPECT_TRUE(stopped_each_time) << "not stopped (state T) at round " << rounds;
    EXPECT_TRUE(continued_each_time) << "not continued at round " << rounds;
    EXPECT_TRUE(streaming.failed.empty()) << streaming.failed;
    EXPECT_GT(streaming.echoed.load(), 0U);
    EXPECT_GE(rounds, kLeastRounds) << "too few rounds to stress anything in a minute";
    const char state = ProcessState(server);
    EXPECT_TRUE(state != '?' && state != 'Z' && state != 'T') << "the program's state: " << state;
    const std::string& raw = session.RawOutput();
    const std::size_t cut = FindCutSequence(raw);
    EXPECT_EQ(cut, std::string::npos)
        << "cut at byte " << cut << " of " << raw.size() << ": " << Around(raw, cut);
}

// Whether the text is UTF-8 with no byte below 0x20 but LF: the log's own form.
bool IsPlainUtf8Log(const std::string& log) {
    for (const char c : log) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') {
            return false;
        }
    }
    return FindCutSequence(log) == std::string::npos;
}

// A SIGTERM at any moment must leave the redirected log with its last row ended, in valid UTF-8.
TEST(SignalStressTest, SigtermAtAnyMomentLeavesTheLogsLastRowEndedInValidUtf8) {
    std::mt19937 random(22);  // the same moments each run, so that a failure can be seen again
    int rounds = 0;
    std::size_t echoed = 0;
    for (; rounds < 20; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        ScratchFolder folder;
        ASSERT_TRUE(folder.made());
        const std::string log_path = folder.File("log");
        TerminalSession session({"/bin/sh", "-c", "exec \"$0\" > \"$1\"", ProgramPath(), log_path});
        ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
        const int port = testing_support::FreeTcpPort();
        session.Type(std::to_string(port) + "\r");
        std::optional<TcpClient> connected = TcpClient::Connect(port);
        ASSERT_TRUE(connected.has_value());
        StreamingClient streaming(std::move(*connected));
        std::thread client_thread([&] { streaming.Run(); });
        // The terminal is read meanwhile, so that the program is as often adding to its log as
        // writing it.
        session.Pump(milliseconds(std::uniform_int_distribution<int>(5, 60)(random)));
        session.Signal(SIGTERM);
        const std::optional<int> status = session.WaitForExit(seconds(10));
        streaming.stop = true;
        client_thread.join();
        echoed += streaming.echoed.load();
        EXPECT_NE(streaming.failed, "echo differs");
        ASSERT_EQ(status, 128 + SIGTERM);
        const std::string log = ReadWholeFile(log_path);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n') << "the log's last row is not ended";
        EXPECT_TRUE(IsPlainUtf8Log(log))
            << "at byte " << FindCutSequence(log) << ": " << Around(log, FindCutSequence(log));
        const std::size_t cut = FindCutSequence(session.RawOutput());
        EXPECT_EQ(cut, std::string::npos) << Around(session.RawOutput(), cut);
        if (HasFailure()) {
            break;
        }
    }
    std::cout << "SIGTERM rounds " << rounds << ", bytes echoed " << echoed << "\n";
}

}  // namespace
}  // namespace reliability

namespace reliability {
namespace {

// Whether the signal waits in the process's pending sets (/proc/PID/status), not yet taken.
bool IsPending(pid_t pid, int signal_number) {
    std::istringstream status(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    for (int i = 0; i < 100 && std::getline(status, line); ++i) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            const unsigned long long set = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (set & (1ULL << (signal_number - 1))) {
                return true;
            }
        }
    }
    return false;
}

// A stop and a continue that come together, as a script's `kill -TSTP` then `kill -CONT`: after
// each pair the program runs again, never left stopped, and its echo goes on. The host leaves
// stops alone, as a script that started the program does. The terminal is left unread until the
// echo stalls, so that the pair comes while the program is held up in its own output, and the
// continue is sent once the stop has been taken, or while the program may still be giving the
// terminal back. A stop that drops a continue coming while it gives the terminal back leaves the
// program stopped at nearly every such pair: up to 100 pairs within 20 s, and at least
// kLeastPairs however loaded the machine is (within a minute).
TEST(SignalStressTest, AStopAndAContinueBackToBackLeaveTheProgramRunning) {
    testing_support::LaunchOptions options;
    options.rows = 30;
    // The host's job is ended by its session once the host has gone, pass or fail.
    testing_support::Leftovers job;
    TerminalSession session({JOB_HOST_PROGRAM, "--leave-stops", ProgramPath()}, options);
    job.AddSession(session.pid());
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    const pid_t server = JobPid(session);
    ASSERT_GT(server, 0) << session.RawOutput();
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");
    ASSERT_TRUE(session.WaitForText(kWaiting)) << session.Screen();
    std::optional<TcpClient> connected = TcpClient::Connect(port);
    ASSERT_TRUE(connected.has_value());
    StreamingClient streaming(std::move(*connected));
    std::thread client_thread([&] { streaming.Run(); });

    constexpr std::size_t kChunk = 700;  // StreamingClient's
    const auto Running = [&] {
        const char state = ProcessState(server);
        return state == 'R' || state == 'S' || state == 'D';
    };
    constexpr int kMostPairs = 100;
    // A loaded machine running the sanitizers' build takes up to about 0.95 s a pair, mostly the
    // program's own waits to give the unread terminal back and take it again (400 ms each at
    // most) and its work to echo and draw again: 16 pairs or more in 15 s, 21 in the 20 s, a
    // margin over the floor of four.
    constexpr int kLeastPairs = 5;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + seconds(20);
    const Clock::time_point last_end = start + seconds(60);
    int pairs = 0;
    int pairs_in_time = 0;
    std::string left_stopped;
    for (; pairs < kMostPairs && (Clock::now() < end || pairs < kLeastPairs) &&
           Clock::now() < last_end && streaming.failed.empty() && left_stopped.empty();
         ++pairs) {
        pairs_in_time += Clock::now() < end ? 1 : 0;
        std::size_t echoed = streaming.echoed.load();
        for (int step = 0; step < 100; ++step) {
            std::this_thread::sleep_for(milliseconds(20));
            if (streaming.echoed.load() == echoed) {
                break;
            }
            echoed = streaming.echoed.load();
        }
        if (kill(server, SIGTSTP) != 0) {
            left_stopped = "gone";
            break;
        }
        // The terminal still unread: the stop is taken while the program's output waits. Every
        // other pair, the continue comes once the stop has been taken; the rest, while the
        // program may still be giving the terminal back (up to 400 ms to an unread terminal), at
        // a moment stepped across that time, so that it also meets the stop still on its way.
        if (pairs % 2 == 0) {
            const Clock::time_point taken_by = Clock::now() + seconds(10);
            for (int step = 0;
                 step < 100'000 && IsPending(server, SIGTSTP) && Clock::now() < taken_by; ++step) {
                std::this_thread::sleep_for(milliseconds(1));
            }
        } else {
            std::this_thread::sleep_for(milliseconds(pairs * 37 % 450));
        }
        kill(server, SIGCONT);
        // Running again, and two more chunks echoed: the program has been through a wait for the
        // network since, where whatever the pair left noted has acted. Each pair's own handlers
        // wait at most 400 ms per write (kWriteBoundMs); the bound here is for the echo, however
        // slowly a loaded machine or a sanitizer's build brings it.
        const std::size_t before = streaming.echoed.load();
        const bool echo_went_on = session.WaitFor(
            [&] { return streaming.echoed.load() >= before + 2 * kChunk; }, seconds(10), kSlice);
        if (!Running()) {
            left_stopped = std::string("state ") + ProcessState(server);
        } else if (!echo_went_on) {
            left_stopped = "no echo within 10 s";
        }
    }
    const std::size_t echoed_after_the_pairs = streaming.echoed.load();
    session.WaitFor([&] { return streaming.echoed.load() >= echoed_after_the_pairs + 4 * kChunk; },
                    seconds(10), kSlice);
    const bool echo_goes_on = streaming.echoed.load() >= echoed_after_the_pairs + 4 * kChunk;
    streaming.stop = true;
    if (!left_stopped.empty()) {
        kill(server, SIGCONT);  // lets the client's last exchange end
    }
    session.WaitFor([&] { return streaming.done.load(); }, seconds(25), kSlice);
    client_thread.join();

    std::cout << "stop and continue pairs " << pairs << " (" << pairs_in_time
              << " begun within 20 s, at least " << kLeastPairs << " wanted), bytes echoed "
              << streaming.echoed.load() << "\n";
    EXPECT_EQ(left_stopped, "") << "after pair " << pairs << DumpOf(session);
    EXPECT_TRUE(echo_goes_on) << "the echo stopped after pair " << pairs;
    EXPECT_TRUE(streaming.failed.empty()) << streaming.failed;
    EXPECT_GE(pairs, kLeastPairs) << "too few pairs to stress anything in a minute";
}

}  // namespace
}  // namespace reliability
