/*
 * Finds the processes a test left behind and kills them. PIDs and sessions named by the test,
 * together with the mark, feed one scan, Running, which checks the named PIDs first and then walks
 * /proc for the rest. The destructor repeats scan and SIGKILL until a scan comes back empty or
 * time runs out, so a child forked between two rounds is still caught.
 */
#include "leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/files.h"
#include "support/process_view.h"

namespace testing_support {
namespace {

// Whether the process's environment holds the entry (/proc/PID/environ, NUL-separated).
bool CarriesEntry(pid_t pid, const std::string& entry) {
    const std::string environment = ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
    // The closing NUL makes the value match whole: a mark ending in "7.1" is not found in one
    // ending in "7.12".
    const std::string wanted = entry + '\0';
    return environment.rfind(wanted, 0) == 0 ||
           environment.find('\0' + wanted) != std::string::npos;
}

bool IsRunning(pid_t pid) {
    const char state = ProcessState(pid);
    return state != '?' && state != 'Z' && state != 'X';
}

}  // namespace

Leftovers::Leftovers() {
    static std::atomic<int> made{0};
    mark_ = "SERWER_ECHO_TEST_RUN=" + std::to_string(getpid()) + "." + std::to_string(++made);
}

void Leftovers::Add(pid_t pid) {
    // kill takes 0 and negative numbers as process groups, so only a positive PID may reach it.
    if (pid > 0) {
        named_.push_back(pid);
    }
}

void Leftovers::AddSession(pid_t session) {
    // getsid gives -1 for a process that has gone, and a stored -1 would match it.
    if (session > 0) {
        sessions_.push_back(session);
    }
}

std::vector<pid_t> Leftovers::Running() const {
    std::vector<pid_t> found;
    for (const pid_t pid : named_) {
        if (IsRunning(pid)) {
            found.push_back(pid);
        }
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    for (int i = 0; i < 1'000'000; ++i) {
        const dirent* entry = readdir(proc);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        // The test's own PID is left out, since its own session may be the one named.
        if (pid != getpid() && std::find(found.begin(), found.end(), pid) == found.end() &&
            (std::find(sessions_.begin(), sessions_.end(), getsid(pid)) != sessions_.end() ||
             CarriesEntry(pid, mark_)) &&
            IsRunning(pid)) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

Leftovers::~Leftovers() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int round = 0; round < 500; ++round) {
        const std::vector<pid_t> left = Running();
        for (const pid_t pid : left) {
            kill(pid, SIGKILL);
            // Without WNOHANG this would block on a child that has not ended yet; a later round
            // reaps it only if it is still listed.
            waitpid(pid, nullptr, WNOHANG);  // reaped here when it is a child of ours
        }
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testing_support
