// What /proc shows of a running process, for tests that look at the server from outside: its
// open descriptors, its open-file limit, its resident memory, its state and what it waits for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// The open descriptors of a process, in ascending order.
std::vector<int> OpenDescriptors(pid_t pid);
// Where each open descriptor leads ("3 -> socket:[...]", "0 -> /dev/pts/3", ...), in descriptor
// order.
std::vector<std::string> OpenDescriptorTargets(pid_t pid);
// Sets the soft RLIMIT_NOFILE of a running process, up to its hard limit; false when refused.
bool SetOpenFileLimit(pid_t pid, long limit);
// The soft RLIMIT_NOFILE of a running process, -1 when it cannot be read.
long OpenFileLimit(pid_t pid);
// Resident memory in KiB, -1 when it cannot be read.
long ResidentKiB(pid_t pid);
// The scheduler's state letter of a process ('S' sleeping, 'R' running, 'T' stopped, 'Z' ended
// and not yet reaped), '?' once it has gone.
char ProcessState(pid_t pid);
// Where the descriptor leads that a process sleeps on in poll or ppoll for room to write (POLLOUT),
// or in a write that blocks, as /proc shows it ("socket:[...]", "pipe:[...]", "/dev/pts/3"); ""
// while it runs or waits for anything else. A send held up by its peer's full window waits this
// way, with "socket:".
std::string WaitsForRoomOn(pid_t pid);
// Where the descriptor leads that a process sleeps on in poll or ppoll for data to read (POLLIN),
// as WaitsForRoomOn tells it; "" while it runs or waits for anything else.
std::string WaitsForDataOn(pid_t pid);

}  // namespace testing_support
