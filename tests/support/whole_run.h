// One whole run of the program, the same on both platforms, and the record of what its console
// shows, held against a record kept in the tree: a pass whose port is in use (the bind's error row,
// the restart prompt), a second pass, and clients that send ordinary text, line ends, CR,
// Backspaces, every byte value, text past 80 columns and rows made to look like the server's own.
// The parts of a run that differ from one run to the next (the times, the port, the socket's
// number, the clients' host name) are masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/server_session.h"

namespace testing_support {

// The chunks each client of the run sends, one at a time, each echoed before the next; a client
// without chunks connects and leaves without a word.
const std::vector<std::vector<std::string>>& WholeRunClients();

// What the console showed of one run.
struct WholeRunRecord {
    std::string screen;  // the rows, then each row's colours
    std::string raw;     // every byte the terminal got (a run by itself, ended by SIGTERM)
};

// The times, the port after the port prompt, the socket's number and the host name after the
// name's label, in a screen's rows or in the bytes a terminal got, each as one fixed text.
std::string MaskRunParts(std::string text);

// The rows of the screen, masked, down to the last one in use; then a colour line for each row
// in use: its number and the runs of its cells' colours ("8x15 7x65").
std::string ScreenRecord(const TerminalSession& session);

// Holds `actual` against the record `name` in `folder`: equal, or a failure that shows the first
// line that differs. With SERWER_ECHO_RECORD set to a folder, writes `actual` there instead.
void ExpectRecord(const std::string& folder, const std::string& name, const std::string& actual);

// The program the run starts: SERWER_ECHO_RECORD_PROGRAM when set (a build to record), else the
// launch's own.
std::string ProgramToRecord(const std::string& launch_program);

class WholeRunTest : public ServerTest {
  protected:
    using ServerTest::ServerTest;

    // Runs the whole run. With `log`, standard output goes to that file and the run waits for
    // what it shows there; the console keeps the terminal. With `end_by_signal` the program is
    // ended by SIGTERM and the record takes everything up to its exit; otherwise it takes the
    // screen once the last client's end is shown.
    WholeRunRecord RunWhole(const std::string& log, bool end_by_signal);

  private:
    // Waits until the text is shown `times` times: on the screen, or in the log when there is one.
    bool WaitForShown(const std::string& log, std::string_view text, int times);
};

}  // namespace testing_support
