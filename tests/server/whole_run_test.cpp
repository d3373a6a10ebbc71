// The console's screen of a whole run, held against the record of it kept in
// tests/server/expected/whole_run/: every byte the terminal gets, and the screen libvterm makes of
// them, with standard output on the terminal and with standard output redirected to a file (the
// console's own text alone on the screen). Nothing the log gains may change what the screen shows.
//
// To record anew (a deliberate change of the screen): SERWER_ECHO_RECORD=FOLDER, and
// SERWER_ECHO_RECORD_PROGRAM=PROGRAM for a build other than this one.
#include <string>

#include "support/files.h"
#include "support/whole_run.h"

namespace server_test {
namespace {

using testing_support::ExpectRecord;
using testing_support::ScratchFolder;
using testing_support::WholeRunRecord;
using testing_support::WholeRunTest;

constexpr char kRecords[] = SERWER_ECHO_SOURCE_DIR "/tests/server/expected/whole_run";

TEST_F(WholeRunTest, TerminalGetsTheRecordedBytes) {
    const WholeRunRecord run = RunWhole("", true);
    ASSERT_FALSE(HasFailure());
    ExpectRecord(kRecords, "terminal.raw", run.raw);
    ExpectRecord(kRecords, "terminal.screen", run.screen);
}

TEST_F(WholeRunTest, TerminalOfARedirectedRunGetsTheRecordedBytes) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const WholeRunRecord run = RunWhole(folder.File("log"), true);
    ASSERT_FALSE(HasFailure());
    ExpectRecord(kRecords, "redirected.raw", run.raw);
    ExpectRecord(kRecords, "redirected.screen", run.screen);
}

}  // namespace
}  // namespace server_test
