// Clients that write the server's own rows into the redirected log, byte for byte: every status
// row (its time, » » as code page 852's 0xAF, a tab, the text) and every indented row, after a line
// end, after the wrap at 80 columns, after a CR and after Backspaces; and what the log must then
// hold: the server's rows as they are, each client's row marked. The same on both platforms.
#pragma once

#include <string>
#include <vector>

#include "support/server_session.h"

namespace testing_support {

// The rows of the server's own, as it writes them (code page 852, the tab after the stamp).
std::vector<std::string> ServerRowsToForge();

// The chunks the forging client sends, each echoed before the next: each row of the server's
// after each of the four ways to a row's start.
std::vector<std::string> ForgingChunks();

// The lines of a log (LF or CR LF), each with the times, the port, the socket's number and the
// host name masked.
std::vector<std::string> MaskedLogLines(const std::string& log);

// What a log of RunForging must hold, masked: the server's rows alone (the rows without the mark).
std::vector<std::string> ExpectedServerRows(const std::vector<std::string>& chunks);

// What a log of RunForging must hold, masked: the clients' rows, the mark before each.
std::vector<std::string> ExpectedClientRows(const std::vector<std::string>& chunks);

// The log's rows that begin with the mark, and the others.
std::vector<std::string> MarkedRows(const std::vector<std::string>& lines);
std::vector<std::string> UnmarkedRows(const std::vector<std::string>& lines);

// Holds the rows to the rows expected: equal, or a failure naming the first row that differs.
void ExpectSameRows(const std::vector<std::string>& rows, const std::vector<std::string>& expected,
                    const std::string& what);

// Holds a log of RunForging to what it must hold: the rows without the mark exactly the server's,
// the marked rows exactly the client's. Shows the log when it does not.
void ExpectForgedLog(const std::string& log);

class ForgedRowsTest : public ServerTest {
  protected:
    using ServerTest::ServerTest;

    // The program with standard output to `log`: the port typed, one client that sends the
    // forging chunks one at a time and leaves. Returns the log once it holds the client's end;
    // with `end_by_signal`, after SIGTERM has ended the program.
    std::string RunForging(const std::string& log, bool end_by_signal);
};

}  // namespace testing_support
