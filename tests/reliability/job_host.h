// What job_host and the tests that run a program under it say to each other.
#pragma once

#include <signal.h>

namespace job_host {

// The host's line with the job's pid, then the pid in decimal and CR LF; it comes before anything
// the job writes.
inline constexpr char kPidLine[] = "JOB PID ";
// The host's line once the job has stopped and the host has the terminal back.
inline constexpr char kStoppedLine[] = "JOB STOPPED";
// Sent to the host: gives the terminal back to the job and continues it, as a shell's `fg` does.
inline constexpr int kFgSignal = SIGUSR1;

}  // namespace job_host
