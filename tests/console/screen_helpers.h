// Helpers shared by the console's screen tests.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/terminal.h"

namespace console_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr std::chrono::seconds kWait{10};

inline testing_support::TerminalSession StartDriver(std::vector<std::string> arguments,
                                                    testing_support::LaunchOptions options = {}) {
    arguments.insert(arguments.begin(), CONSOLE_DRIVER_PATH);
    return testing_support::TerminalSession(std::move(arguments), options);
}

// The text of `count` cells of a row from column `from`, one cell after another.
inline std::string CellsText(const testing_support::TerminalSession& session, int row, int from,
                             int count) {
    std::string text;
    for (int col = from; col < from + count; ++col) {
        text += session.CellAt(row, col).text;
    }
    return text;
}

}  // namespace console_test
