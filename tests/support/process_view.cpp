// What /proc shows of a running process: descriptors, limits, memory, state.
#include "process_view.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace testing_support {
namespace {

std::string DescriptorFolder(pid_t pid) {
    return "/proc/" + std::to_string(pid) + "/fd";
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
    const std::string folder = DescriptorFolder(pid);
    std::vector<std::string> targets;
    for (const int fd : OpenDescriptors(pid)) {
        char target[256];
        const std::string link = folder + "/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        targets.push_back(std::to_string(fd) + " -> " +
                          (length > 0 ? std::string(target, static_cast<std::size_t>(length))
                                      : std::string("?")));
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

}  // namespace testing_support
