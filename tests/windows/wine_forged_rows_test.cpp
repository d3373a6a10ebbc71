// serwer-echo.exe under Wine with a client that writes the server's rows into the redirected log,
// byte for byte, after a line end, after the wrap at 80 columns, after a CR and after Backspaces:
// the log's rows without the client's mark are exactly the server's own, and every row of the
// client's text has the mark, as on Linux; the line ends stay CR LF.
#include <filesystem>
#include <string>
#include <vector>

#include "support/forged_rows.h"
#include "wine_fixture.h"

namespace wine_test {
namespace {

using testing_support::ExpectForgedLog;

class WineForgedRowsTest : public testing_support::ForgedRowsTest {
  protected:
    WineForgedRowsTest() : ForgedRowsTest(WineServer()) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ExpectWineSetUp());
    }
};

TEST_F(WineForgedRowsTest, NoRowAClientWritesReadsAsTheServers) {
    const std::string path = std::string(kWineDir) + "/forged-rows-log.txt";
    std::filesystem::remove(path);
    const std::string log = RunForging(path, false);
    ASSERT_FALSE(HasFailure());
    ExpectForgedLog(log);
    EXPECT_EQ(testing_support::CountIn(log, "\r\n"), testing_support::CountIn(log, "\n"))
        << "every line end is CR LF";
}

}  // namespace
}  // namespace wine_test
