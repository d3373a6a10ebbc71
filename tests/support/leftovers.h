// What a test started must not outlive it, pass or fail: a server left running holds its port and
// its terminal, and later tests go red for it. A Leftovers ends, at the end of its scope, each
// process named to it by its PID, each process of a session named to it (a terminal's session: a
// job its shell started), and each process that carries its mark in the environment (which every
// process started from the test's command inherits, a script's `setsid` server included, where
// the test cannot know its PID), with SIGKILL if it is still there.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class Leftovers {
  public:
    Leftovers();
    // Ends what is left: SIGKILL, then a wait of at most 5 s until each has gone.
    ~Leftovers();
    Leftovers(const Leftovers&) = delete;
    Leftovers& operator=(const Leftovers&) = delete;

    // NAME=VALUE for the environment of what the test starts.
    const std::string& Mark() const {
        return mark_;
    }
    // A process to end by its PID.
    void Add(pid_t pid);
    // The processes of a session to end, found by their session's id.
    void AddSession(pid_t session);
    // The processes still running (not ended, not a zombie) that were named or carry the mark.
    std::vector<pid_t> Running() const;

  private:
    std::string mark_;
    std::vector<pid_t> named_;
    std::vector<pid_t> sessions_;
};

}  // namespace testing_support
