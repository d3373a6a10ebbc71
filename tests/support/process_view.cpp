// What /proc shows of a running process: descriptors, limits, memory, state, waits.
#include "process_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

std::string DescriptorFolder(pid_t pid) {
    return "/proc/" + std::to_string(pid) + "/fd";
}

// The first line of /proc/PID/syscall: the call a sleeping process is in and its arguments, or
// "running".
std::string SystemCallLine(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(file, line);
    return line;
}

std::string DescriptorTarget(pid_t pid, int fd) {
    char target[256];
    const std::string link = DescriptorFolder(pid) + "/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Where the descriptor leads that a process sleeps on in poll or ppoll for `events` ("" while
// it runs or makes another call): the first such entry of its pollfd array.
std::string PolledFor(pid_t pid, const std::string& call, short events) {
    std::istringstream fields(call);
    long number = -1;
    std::string descriptors;
    std::string count;
    if (!(fields >> number >> descriptors >> count)) {
        return "";  // "running", or gone
    }
#ifdef SYS_poll
    const bool polls = number == SYS_poll || number == SYS_ppoll;
#else
    const bool polls = number == SYS_ppoll;
#endif
    const unsigned long long address = std::strtoull(descriptors.c_str(), nullptr, 16);
    const unsigned long long entries = std::strtoull(count.c_str(), nullptr, 16);
    if (!polls || address == 0 || entries == 0 || entries > 16) {
        return "";
    }
    // The pollfd array in the process's memory, read while the call still waits on it: the same
    // call with the same arguments before and after the read.
    pollfd waits[16];
    const int memory =
        open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return "";
    }
    const auto size = static_cast<std::size_t>(entries) * sizeof(pollfd);
    const ssize_t got = pread(memory, waits, size, static_cast<off_t>(address));
    close(memory);
    if (got != static_cast<ssize_t>(size) || SystemCallLine(pid) != call) {
        return "";
    }
    for (std::size_t i = 0; i < entries; ++i) {
        if (waits[i].fd >= 0 && (waits[i].events & events) != 0) {
            return DescriptorTarget(pid, waits[i].fd);
        }
    }
    return "";
}

}  // namespace

std::vector<int> OpenDescriptors(pid_t pid) {
    std::vector<int> descriptors;
    DIR* dir = opendir(DescriptorFolder(pid).c_str());
    if (dir == nullptr) {
        return descriptors;
    }
    for (int i = 0; i < 100'000; ++i) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
            descriptors.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(dir);
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

std::vector<std::string> OpenDescriptorTargets(pid_t pid) {
    std::vector<std::string> targets;
    for (const int fd : OpenDescriptors(pid)) {
        const std::string target = DescriptorTarget(pid, fd);
        targets.push_back(std::to_string(fd) + " -> " + (target.empty() ? "?" : target));
    }
    return targets;
}

bool SetOpenFileLimit(pid_t pid, long limit) {
    rlimit value{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &value) != 0) {
        return false;
    }
    value.rlim_cur = static_cast<rlim_t>(limit);
    return prlimit(pid, RLIMIT_NOFILE, &value, nullptr) == 0;
}

long OpenFileLimit(pid_t pid) {
    rlimit value{};
    return prlimit(pid, RLIMIT_NOFILE, nullptr, &value) == 0 ? static_cast<long>(value.rlim_cur)
                                                             : -1;
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    for (int i = 0; i < 1000 && std::getline(status, line); ++i) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The state follows the command's name, which is in parentheses and may hold any byte.
    const std::size_t end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos || end_of_name + 2 >= text.size()) {
        return '?';
    }
    return text[end_of_name + 2];
}

std::string WaitsForRoomOn(pid_t pid) {
    const std::string call = SystemCallLine(pid);
    std::istringstream fields(call);
    long number = -1;
    std::string descriptors;
    // A write that blocks waits for room on its own descriptor, the first argument.
    if ((fields >> number >> descriptors) &&
        (number == SYS_write || number == SYS_writev || number == SYS_pwritev2)) {
        return DescriptorTarget(pid,
                                static_cast<int>(std::strtol(descriptors.c_str(), nullptr, 16)));
    }
    return PolledFor(pid, call, POLLOUT);
}

std::string WaitsForDataOn(pid_t pid) {
    return PolledFor(pid, SystemCallLine(pid), POLLIN);
}

}  // namespace testing_support
