// The low-level writes of the console layer: to the terminal, to standard output (the screen, or
// the redirected log) and to standard error. No try ever blocks: a descriptor that takes nothing
// now is waited for, which is a wait like the others (the signal rule in
// platform/console_services.h): in the program's flow without end, with the signal gate open; in a
// signal's handler, and at an end, only until a deadline. So that a try cannot block, the program
// writes a pipe or a terminal through a descriptor of its own, reopened non-blocking (never
// descriptors 0-2 themselves, whose open file description the shell shares), and a socket with
// MSG_DONTWAIT. Safe in a handler: async-signal-safe calls only.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unix/terminal.h"
#include "platform/unix/waiting.h"

namespace terminal {
namespace {

long long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The program's own way to write `fd`: a descriptor that never blocks, or `fd` itself.
OutputChannel OpenChannel(Terminal& t, int fd) {
    struct stat found {};
    if (fstat(fd, &found) != 0) {
        return {};
    }
    if (S_ISSOCK(found.st_mode)) {
        return {fd, true};
    }
    if (fd == STDOUT_FILENO && t.output.console_fd == STDOUT_FILENO) {
        return {t.modes.tty, false};  // the controlling terminal, opened non-blocking
    }
    if (!S_ISFIFO(found.st_mode) && !S_ISCHR(found.st_mode)) {
        return {};  // a file: its writes do not wait on a reader
    }
    char path[32] = "/proc/self/fd/";
    path[14] = static_cast<char>('0' + fd);
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        return {own, false};
    }
    if (errno == ENXIO && fd == STDOUT_FILENO) {
        t.handler.stdout_error = EPIPE;  // a pipe with no reader: the log has failed already
    }
    return {};
}

struct Target {
    int fd;
    bool socket;
};

Target TargetOf(Terminal& t, int fd) {
    if (fd == STDERR_FILENO && !t.output.stderr_channel_open) {
        // Opened at its first write, which only an end makes: no descriptor is spent on it while
        // the program serves.
        t.output.stderr_channel = OpenChannel(t, STDERR_FILENO);
        t.output.stderr_channel_open = true;
    }
    const OutputChannel* channel = fd == STDOUT_FILENO   ? &t.output.stdout_channel
                                   : fd == STDERR_FILENO ? &t.output.stderr_channel
                                                         : nullptr;
    if (channel == nullptr || channel->fd < 0) {
        return {fd, false};
    }
    return {channel->fd, channel->socket};
}

// One try: what the descriptor takes now.
ssize_t TryWrite(const Target& target, const char* bytes, std::size_t n) {
    return target.socket ? send(target.fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                         : write(target.fd, bytes, n);
}

// Waits until the descriptor can take more, or has failed (the next try says so): whether to try
// again, false once the deadline has passed.
bool WaitForRoom(const Target& target, WriteBound bound) {
    pollfd room{target.fd, POLLOUT, 0};
    if (bound.deadline_ms < 0) {
        TimeLeft no_end;
        WaitFor(&room, 1, no_end);
        return true;
    }
    const long long left = bound.deadline_ms - NowMs();
    if (left <= 0) {
        return false;
    }
    poll(&room, 1, static_cast<int>(left));
    return true;
}

// Writes from bytes[done] on until n, keeping `done` up to date at each wait (a handler that
// runs in it may write on from there, add to n, or, once all is written, turn to another
// descriptor); whether all went. Standard output is not
// written again once a write to it has failed: the log then ends with the last row it took, with
// no hole after it, and a reader that has gone costs no more system calls.
bool WriteFrom(const int& fd, const char* bytes, std::size_t& done, const std::size_t& n,
               WriteBound bound) {
    Terminal& t = TheTerminal();
    while (done < n) {
        if (fd == STDOUT_FILENO && t.handler.stdout_error != 0) {
            return false;
        }
        const Target target = TargetOf(t, fd);
        const ssize_t written = TryWrite(target, bytes + done, n - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitForRoom(target, bound)) {
                return false;
            }
            continue;
        }
        if (written < 0 && fd == STDOUT_FILENO) {
            t.handler.stdout_error = errno;
        }
        return false;  // the terminal or the log has gone: nothing more can be shown there
    }
    return true;
}

}  // namespace

void OpenStandardOutputChannel(Terminal& t) {
    t.output.stdout_channel = OpenChannel(t, STDOUT_FILENO);
}

WriteBound WithinMs(int milliseconds) {
    return {NowMs() + milliseconds};
}

// Writes the bytes, all of them unless the descriptor fails or the deadline passes first.
bool WriteAll(int fd, const char* bytes, std::size_t n, WriteBound bound) {
    std::size_t done = 0;
    return WriteFrom(fd, bytes, done, n, bound);
}

// Writes out what is pending, and empties the buffer once all has gone (or the descriptor has
// failed); whether there was any. Past the deadline the rest stays pending. A handler that runs in
// the wait for room may write on from where this write got to, and may add to the end.
bool WritePending(PendingOutput& p, WriteBound bound) {
    if (!HasPending(p)) {
        p.start = p.length = 0;
        return false;
    }
    if (WriteFrom(p.fd, p.bytes, p.start, p.length, bound) || bound.deadline_ms < 0 ||
        (p.fd == STDOUT_FILENO && TheTerminal().handler.stdout_error != 0)) {
        p.start = p.length = 0;
    }
    return true;
}

}  // namespace terminal
