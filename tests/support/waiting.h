// The bounds of the support's polling loops: a deadline's time left, as poll takes it, and a cap
// on the steps of any loop on top of its deadline.
#pragma once

#include <algorithm>
#include <chrono>

namespace testing_support::waiting {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound for any polling loop, on top of its deadline.
inline constexpr int kMaxLoopSteps = 1'000'000;

inline milliseconds Remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(left, milliseconds(0));
}

// A wait as poll's timeout, at most a minute.
inline int PollTimeout(milliseconds wait) {
    return static_cast<int>(std::min<long long>(wait.count(), 60'000));
}

}  // namespace testing_support::waiting
