// Runs a program as the foreground job of its terminal, as a shell with job control does, so that
// tests can stop it and bring it back: `job_host PROGRAM [ARGUMENTS...]`. What it says and the
// signal it takes are in job_host.h; it exits with the program's status (128 + n for signal n).
// `job_host --leave-stops PROGRAM ...` only waits for the program's end, as a script that started
// it does: a stop leaves it the terminal, and whoever stopped it continues it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "job_host.h"

namespace {

void Say(const char* text) {
    const ssize_t ignored = write(STDOUT_FILENO, text, std::strlen(text));
    (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
    const bool leave_stops = argc > 1 && std::strcmp(argv[1], "--leave-stops") == 0;
    if (leave_stops) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: job_host [--leave-stops] PROGRAM [ARGUMENTS...]\n");
        return 64;
    }
    Say("\033]0;host title\a");  // what a test sees the title go back to at a stop
    // A background process group may set the terminal's foreground only with SIGTTOU ignored.
    signal(SIGTTOU, SIG_IGN);
    // The host outlives a hang-up of its terminal. The system sends the hang-up's SIGHUP to the
    // session's leader, the host, and to the foreground job only when the leader exits: so the
    // program learns of the hang-up from its own reads of the terminal alone.
    signal(SIGHUP, SIG_IGN);
    sigset_t continue_job;
    sigemptyset(&continue_job);
    sigaddset(&continue_job, job_host::kFgSignal);
    sigprocmask(SIG_BLOCK, &continue_job, nullptr);

    // The job starts once the host has said its pid, so that the pid line comes before anything
    // the job writes, however late a loaded machine lets the host run after the fork.
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) {
        return 125;
    }
    const pid_t job = fork();
    if (job < 0) {
        return 125;
    }
    if (job == 0) {
        // A process group of its own and the terminal; SIGTTOU and SIGHUP as they were.
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        close(said[1]);
        char ignored;
        while (read(said[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        sigprocmask(SIG_UNBLOCK, &continue_job, nullptr);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    close(said[0]);
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    char line[64];
    std::snprintf(line, sizeof line, "%s%d\r\n", job_host::kPidLine, static_cast<int>(job));
    Say(line);
    close(said[1]);  // the job's read ends: it runs the program now

    for (int step = 0; step < 100000; ++step) {
        int status = 0;
        if (waitpid(job, &status, leave_stops ? 0 : WUNTRACED) < 0) {
            return 126;
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            return 128 + WTERMSIG(status);
        }
        if (WIFSTOPPED(status)) {
            tcsetpgrp(STDIN_FILENO, getpgrp());  // the terminal back, its mode untouched
            char stopped[32];
            std::snprintf(stopped, sizeof stopped, "%s\r\n", job_host::kStoppedLine);
            Say(stopped);
            const timespec limit{60, 0};
            if (sigtimedwait(&continue_job, nullptr, &limit) != job_host::kFgSignal) {
                kill(-job, SIGKILL);
                return 124;
            }
            tcsetpgrp(STDIN_FILENO, job);  // as `fg` does
            kill(-job, SIGCONT);
        }
    }
    return 123;
}
