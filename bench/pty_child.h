// Starting a program under a new pseudo-terminal of 80 columns and 25 rows, for the benchmark's
// pty runner and its log capture.
#ifndef SERWER_ECHO_BENCH_PTY_CHILD_H_
#define SERWER_ECHO_BENCH_PTY_CHILD_H_

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct PtyChild {
    pid_t pid = -1;
    int master = -1;
};

struct PtyOptions {
    bool stdout_to_devnull = false;  // the program's standard output goes to /dev/null
    bool raw_output = false;         // no output processing (OPOST off): bytes arrive as written
};

// Starts argv[0] (looked up in PATH) with the pty as its controlling terminal and standard
// streams. Exits the calling process when that fails.
inline PtyChild StartUnderPty(const std::vector<std::string>& argv, const PtyOptions& options) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    PtyChild child;
    child.pid = forkpty(&child.master, nullptr, nullptr, &size);
    if (child.pid < 0) {
        std::perror("forkpty");
        std::exit(1);
    }
    if (child.pid == 0) {
        // The program starts with no signal blocked, whatever the caller had blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.raw_output) {
            termios mode{};
            tcgetattr(STDIN_FILENO, &mode);
            mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            tcsetattr(STDIN_FILENO, TCSANOW, &mode);
        }
        if (options.stdout_to_devnull) {
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        _exit(127);
    }
    fcntl(child.master, F_SETFD, FD_CLOEXEC);
    return child;
}

// Writes all bytes to the pty master, as typed keys.
inline void TypeKeys(int master, const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
        const ssize_t written = write(master, keys.data() + done, keys.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace bench

#endif  // SERWER_ECHO_BENCH_PTY_CHILD_H_
