// serwer-echo.exe's console of a whole run under Wine, held against the record of it kept in
// tests/windows/expected/whole_run/: the screen Wine's console draws, rows and colours, with
// standard output on the console and with standard output redirected to a file (the console's own
// text alone on the screen). Nothing the log gains may change what the console shows.
//
// To record anew (a deliberate change of the screen): SERWER_ECHO_RECORD=FOLDER, and
// SERWER_ECHO_RECORD_PROGRAM=PROGRAM for an .exe other than this build's.
#include <filesystem>
#include <string>

#include "support/whole_run.h"
#include "wine_fixture.h"

namespace wine_test {
namespace {

using testing_support::ExpectRecord;
using testing_support::WholeRunRecord;

constexpr char kRecords[] = SERWER_ECHO_SOURCE_DIR "/tests/windows/expected/whole_run";

class WineWholeRunTest : public testing_support::WholeRunTest {
  protected:
    WineWholeRunTest() : WholeRunTest(WineServer()) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ExpectWineSetUp());
    }
};

TEST_F(WineWholeRunTest, ConsoleShowsTheRecordedScreen) {
    const WholeRunRecord run = RunWhole("", false);
    ASSERT_FALSE(HasFailure());
    ExpectRecord(kRecords, "console.screen", run.screen);
}

TEST_F(WineWholeRunTest, ConsoleOfARedirectedRunShowsTheRecordedScreen) {
    const std::string log = std::string(kWineDir) + "/whole-run-log.txt";
    std::filesystem::remove(log);
    const WholeRunRecord run = RunWhole(log, false);
    ASSERT_FALSE(HasFailure());
    ExpectRecord(kRecords, "redirected.screen", run.screen);
}

}  // namespace
}  // namespace wine_test
