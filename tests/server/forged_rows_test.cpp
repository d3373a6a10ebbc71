// A client that writes the server's rows into the redirected log, byte for byte, after a line end,
// after the wrap at 80 columns, after a CR and after Backspaces: the log's rows without the
// client's mark are exactly the server's own, and every row of the client's text has the mark, so
// that `grep -v '^> '` leaves the server's rows and nothing a client wrote reads as one of them.
#include <string>
#include <vector>

#include "support/files.h"
#include "support/forged_rows.h"

namespace server_test {
namespace {

using testing_support::ExpectForgedLog;
using testing_support::ForgedRowsTest;
using testing_support::ScratchFolder;

TEST_F(ForgedRowsTest, NoRowAClientWritesReadsAsTheServers) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const std::string log = RunForging(folder.File("log"), true);
    ASSERT_FALSE(HasFailure());
    ExpectForgedLog(log);
    EXPECT_EQ(log.find('\r'), std::string::npos) << "Linux's line ends are LF";
}

}  // namespace
}  // namespace server_test
