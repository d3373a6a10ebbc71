// The low-level writes of the console layer: to the terminal, to standard output (the screen, or
// the redirected log) and to standard error. No write ever holds a signal back (the signal rule
// in platform/console_services.h): in the program's flow, an output that takes nothing now is
// waited for in the one wait, without end; in a signal's handler, and at an end, only until a
// deadline. Never by O_NONBLOCK on descriptors 0-2 themselves, whose open file description the
// shell shares. Each standard descriptor gets the first way that works, chosen once:
// - a file: written as it is, since its writes never wait on a reader;
// - a socket: sent to with MSG_DONTWAIT;
// - the controlling terminal: the program's own descriptor of it (/dev/tty, non-blocking);
// - a pipe or a terminal: a descriptor of the program's own, opened non-blocking through
//   /proc/self/fd, or by the terminal's name when /proc is not there;
// - where neither can be opened (another user's pipe or terminal after a switch of user, EACCES;
//   no /proc and a pipe, ENOENT): pwritev2 with RWF_NOWAIT, a try that never blocks, which Linux
//   takes on a pipe made by pipe(2) since 6.4 (not on a named pipe, nor on a terminal);
// - where that is refused too (EOPNOTSUPP): a blocking write that is itself a wait, the end and
//   stop signals let in around it. A pipe's is at most PIPE_BUF bytes, which the system writes all
//   or nothing, so a handler that interrupts it knows what went; a terminal's may be cut anywhere,
//   so a handler never writes to such a terminal.
// Safe in a handler: async-signal-safe calls only.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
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

// A descriptor of the program's own for the pipe or terminal at `path`, non-blocking; -1 when it
// cannot be opened, or leads elsewhere than `found` (a terminal's name reused meanwhile).
int OpenOwnDescriptor(const char* path, const struct stat& found) {
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (own >= 0 && (fstat(own, &opened) != 0 || opened.st_rdev != found.st_rdev ||
                     opened.st_ino != found.st_ino || opened.st_dev != found.st_dev)) {
        close(own);
        return -1;
    }
    return own;
}

// The program's own way to write `fd`, chosen once (the first that works, in the order above).
OutputChannel OpenChannel(Terminal& t, int fd) {
    struct stat found {};
    if (fstat(fd, &found) != 0) {
        return {fd, WriteWay::kAsItIs};
    }
    if (S_ISSOCK(found.st_mode)) {
        return {fd, WriteWay::kSocket};
    }
    if (S_ISCHR(found.st_mode) && t.modes.tty >= 0 && tcgetsid(fd) == getsid(0)) {
        // The controlling terminal, /dev/tty, opened non-blocking at the start.
        return {t.modes.tty, WriteWay::kOwnDescriptor};
    }
    if (!S_ISFIFO(found.st_mode) && !S_ISCHR(found.st_mode)) {
        return {fd, WriteWay::kAsItIs};  // a file: its writes do not wait on a reader
    }
    char path[32] = "/proc/self/fd/";
    path[14] = static_cast<char>('0' + fd);
    int own = OpenOwnDescriptor(path, found);
    if (own < 0 && errno == ENXIO && fd == STDOUT_FILENO) {
        t.handler.stdout_error = EPIPE;  // a pipe with no reader: the log has failed already
        return {fd, WriteWay::kAsItIs};
    }
    char name[64];
    if (own < 0 && S_ISCHR(found.st_mode) && ttyname_r(fd, name, sizeof name) == 0) {
        own = OpenOwnDescriptor(name, found);
    }
    if (own >= 0) {
        return {own, WriteWay::kOwnDescriptor};
    }
    return {fd, WriteWay::kNoWait, S_ISFIFO(found.st_mode)};
}

// The channel of standard output or standard error; nullptr for another descriptor (the
// controlling terminal, the console's own, opened non-blocking).
OutputChannel* StandardChannelOf(Terminal& t, int fd) {
    if (fd == STDERR_FILENO && !t.output.stderr_channel_open) {
        // Opened at its first write, which only an end makes: no descriptor is spent on it while
        // the program serves.
        t.output.stderr_channel = OpenChannel(t, STDERR_FILENO);
        t.output.stderr_channel_open = true;
    }
    return fd == STDOUT_FILENO   ? &t.output.stdout_channel
           : fd == STDERR_FILENO ? &t.output.stderr_channel
                                 : nullptr;
}

// One try that never blocks: what the descriptor takes now. A descriptor that refuses RWF_NOWAIT
// is written in the blocking way from then on (-1 with EAGAIN: wait, then try that way).
ssize_t TryWrite(OutputChannel& channel, const char* bytes, std::size_t n) {
    switch (channel.way) {
        case WriteWay::kSocket:
            return send(channel.fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        case WriteWay::kNoWait: {
            iovec piece{const_cast<char*>(bytes), n};
            const ssize_t written = pwritev2(channel.fd, &piece, 1, -1, RWF_NOWAIT);
            if (written < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
                channel.way = WriteWay::kWaitInWrite;
                errno = EAGAIN;
            }
            return written;
        }
        case WriteWay::kWaitInWrite:
            errno = EAGAIN;
            return -1;
        default:
            return write(channel.fd, bytes, n);
    }
}

// The flow's write that blocks, a wait like the others: the end and stop signals are let in
// around it. A handler that runs in it finds the pipe's pieces before this one written and this
// one not (PIPE_BUF bytes at most, all or nothing); a terminal's write may have been cut anywhere,
// and no handler touches it.
ssize_t WriteWaiting(const OutputChannel& channel, const char* bytes, std::size_t n) {
    const std::size_t piece = channel.pipe && n > PIPE_BUF ? PIPE_BUF : n;
    LetSignalsIn();
    const ssize_t written = write(channel.fd, bytes, piece);
    const int saved_errno = errno;
    HoldSignalsBack();
    errno = saved_errno;
    return written;
}

// In a handler: a write to the channel that blocks only while there is room, bounded by the
// deadline. For a pipe, room for PIPE_BUF bytes (poll's POLLOUT), which one write of at most that
// takes whole; a terminal has no such size, and is not written.
ssize_t WriteWithinDeadline(const OutputChannel& channel, const char* bytes, std::size_t n,
                            WriteBound bound) {
    if (!channel.pipe) {
        errno = EAGAIN;
        return -1;
    }
    const long long left = bound.deadline_ms - NowMs();
    pollfd room{channel.fd, POLLOUT, 0};
    if (left <= 0 || poll(&room, 1, static_cast<int>(left)) <= 0) {
        errno = EAGAIN;
        return -1;
    }
    return write(channel.fd, bytes, n > PIPE_BUF ? PIPE_BUF : n);
}

// Waits until the descriptor can take more, or has failed (the next try says so): whether to try
// again, false once the deadline has passed.
bool WaitForRoom(int fd, WriteBound bound) {
    pollfd room{fd, POLLOUT, 0};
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
// descriptor: the flow reads all three anew after the wait); whether all went. Standard output is
// not written again once a write to it has failed: the log then ends with the last row it took,
// with no hole after it, and a reader that has gone costs no more system calls.
bool WriteFrom(const int& fd, const char* bytes, std::size_t& done, const std::size_t& n,
               WriteBound bound) {
    Terminal& t = TheTerminal();
    const bool in_handler = bound.deadline_ms >= 0;
    while (done < n) {
        if (fd == STDOUT_FILENO && t.handler.stdout_error != 0) {
            return false;
        }
        OutputChannel own{fd, WriteWay::kOwnDescriptor};
        OutputChannel* standard = StandardChannelOf(t, fd);
        OutputChannel& channel = standard != nullptr ? *standard : own;
        ssize_t written = TryWrite(channel, bytes + done, n - done);
        if (written < 0 && errno == EAGAIN && channel.way == WriteWay::kWaitInWrite) {
            written = in_handler ? WriteWithinDeadline(channel, bytes + done, n - done, bound)
                                 : WriteWaiting(channel, bytes + done, n - done);
            if (written < 0 && errno == EAGAIN && in_handler) {
                return false;
            }
        }
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitForRoom(channel.fd, bound)) {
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
