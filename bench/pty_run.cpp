// Runs a server under a pseudo-terminal for the benchmark and reads its terminal output as fast
// as it comes, throwing it away, until the server ends or this runner gets SIGTERM/SIGINT/SIGHUP
// (passed on to the server as SIGTERM; SIGKILL follows 3 s later).
//
//   pty_run [--stdout-null] [--type-after PROMPT KEYS] [--ready TEXT] [--ready-file PATH]
//           [--pid-file PATH] [--stats-file PATH] -- PROGRAM [ARGS...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pty_child.h"

namespace {

volatile sig_atomic_t g_child = -1;

void PassOnSignal(int /*signal_number*/) {
    if (g_child > 0) {
        kill(static_cast<pid_t>(g_child), SIGTERM);
    }
    alarm(3);
}

void KillChild(int /*signal_number*/) {
    if (g_child > 0) {
        kill(static_cast<pid_t>(g_child), SIGKILL);
    }
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary);
        file << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: pty_run [--stdout-null] [--type-after PROMPT KEYS] [--ready TEXT] "
                 "[--ready-file PATH] [--pid-file PATH] [--stats-file PATH] -- PROGRAM "
                 "[ARGS...]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    bench::PtyOptions pty_options;
    std::string prompt, keys, ready_text, ready_file, pid_file, stats_file;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--stdout-null") {
            pty_options.stdout_to_devnull = true;
        } else if (arg == "--type-after" && i + 2 < argc) {  // KEYS typed once PROMPT has shown
            prompt = argv[++i];
            keys = argv[++i];
        } else if (arg == "--ready" && has_value) {
            // "ready" goes to the ready file once TEXT has shown (after the keys, if any).
            ready_text = argv[++i];
        } else if (arg == "--ready-file" && has_value) {
            ready_file = argv[++i];
        } else if (arg == "--pid-file" && has_value) {  // the server's pid, as soon as it runs
            pid_file = argv[++i];
        } else if (arg == "--stats-file" && has_value) {
            // "bytes=N reads=M" (terminal output drained) once the server has ended.
            stats_file = argv[++i];
        } else {
            Usage();
        }
    }
    if (i >= argc) {
        Usage();
    }

    struct sigaction pass_on {};
    pass_on.sa_handler = PassOnSignal;
    sigemptyset(&pass_on.sa_mask);
    struct sigaction kill_child {};
    kill_child.sa_handler = KillChild;
    sigemptyset(&kill_child.sa_mask);
    // Blocked until the child's id is known, so no signal can slip past it.
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&ending, signal_number);
        sigaction(signal_number, &pass_on, nullptr);
    }
    sigaction(SIGALRM, &kill_child, nullptr);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    const bench::PtyChild child =
        bench::StartUnderPty(std::vector<std::string>(argv + i, argv + argc), pty_options);
    g_child = child.pid;
    if (!pid_file.empty()) {
        WriteFileAtomically(pid_file, std::to_string(child.pid) + "\n");
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    // Text is looked for in what came since the last match, across read boundaries.
    std::string seen;
    bool typed = prompt.empty();
    bool ready = ready_text.empty();
    unsigned long long bytes = 0;
    unsigned long long reads = 0;
    static char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(child.master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // EIO: the server and everything it started have closed the terminal
        }
        bytes += static_cast<unsigned long long>(got);
        ++reads;
        if (typed && ready) {
            continue;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
        if (!typed && seen.find(prompt) != std::string::npos) {
            typed = true;
            seen.clear();
            bench::TypeKeys(child.master, keys);
        } else if (typed && !ready && seen.find(ready_text) != std::string::npos) {
            ready = true;
            seen.clear();
            if (!ready_file.empty()) {
                WriteFileAtomically(ready_file, "ready\n");
            }
        }
    }
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!stats_file.empty()) {
        WriteFileAtomically(stats_file, "bytes=" + std::to_string(bytes) +
                                            " reads=" + std::to_string(reads) + "\n");
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
