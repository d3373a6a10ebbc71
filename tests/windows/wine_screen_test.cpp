// What the operator sees of serwer-echo.exe under Wine: the title, the banner and the first pass
// in their colours, the digits-only port field, and client bytes that change nothing on screen.
#include <regex>
#include <string>

#include "wine_fixture.h"

namespace wine_test {
namespace {

TEST_F(WineServerTest, ShowsTitleBannerAndTheFirstPassInItsColours) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(screen().Title(), kTitle);

    // The banner goes through the console device: code page 852 exactly.
    const int banner = screen().FindRow(ConsoleText(kBannerText));
    ASSERT_GE(banner, 0) << Dump();
    EXPECT_EQ(screen().Row(banner),
              std::string(16, ' ') + ConsoleText(std::string(6, kShade)) + "  " +
                  ConsoleText(std::string(4, kShade)) + "  " + ConsoleText(std::string(2, kShade)) +
                  "  " + ConsoleText(std::string(2, kShade)) + "  " +
                  ConsoleText(std::string(4, kShade)) + "    " + ConsoleText(kBannerText));
    EXPECT_EQ(screen().FindRow(ConsoleText(kSingleThreaded)), banner + 1) << Dump();
    EXPECT_EQ(screen().FindRow("maj 2004"), banner + 4) << Dump();

    // The first status line: a dark grey stamp, the message at column 16.
    const int loaded = screen().FindRow(ConsoleText(kLoaded));
    ASSERT_GT(loaded, banner) << Dump();
    const std::string row = screen().Row(loaded);
    EXPECT_TRUE(
        std::regex_match(row, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\."
                                         "[0-9]{3} " +
                                         ConsoleText("\xAF\xAF") + " +" + ConsoleText(kLoaded))))
        << row;
    EXPECT_EQ(ColumnOf(ConsoleText(kLoaded)), 16);
    EXPECT_EQ(screen().CellAt(loaded, 0).fg, kPaletteDarkGrey);
    EXPECT_EQ(screen().CellAt(loaded, 16).fg, kPaletteDefault);

    EXPECT_EQ(screen().FindRow(kPortPrompt), loaded + 1);
    EXPECT_EQ(ColumnOf(kPortPrompt), 16);
}

TEST_F(WineServerTest, PortFieldTakesDigitsOnlyAndAtMostFive) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    port_ = FreeTcpPort();
    const std::string digits = std::to_string(port_);
    ASSERT_EQ(digits.size(), 5U);

    // Enter on an empty field, letters, an arrow key, a Polish letter and characters that only
    // look like digits (², ½, a fullwidth ３, which a best-fit conversion to the code page would
    // make 2, 1 and 3) are all ignored; Backspace (sent as DEL by the terminal) takes the last
    // digit back.
    for (const char* key :
         {"\r", "x", "\033[A", "\xC4\x85", "\xC2\xB2", "\xC2\xBD", "\xEF\xBC\x93"}) {
        screen().Type(key);
    }
    screen().Type("7\x7f");
    screen().Type(digits.substr(0, 4));
    const int field_row = screen().FindRow(kPortPrompt);
    ASSERT_TRUE(screen().WaitFor(
        [&] { return screen().Row(field_row).ends_with(": " + digits.substr(0, 4)); }, kReply))
        << Dump();

    // The fifth digit fills the field; a sixth turns its last cell into the spinner.
    screen().Type(digits.substr(4) + "9");
    ASSERT_TRUE(screen().WaitFor(
        [&] { return screen().Row(field_row).ends_with(": " + digits.substr(0, 4) + "|"); },
        kReply))
        << Dump();
    screen().Type("9");
    ASSERT_TRUE(screen().WaitFor(
        [&] { return screen().Row(field_row).ends_with(": " + digits.substr(0, 4) + "/"); },
        kReply))
        << Dump();

    // Enter shows the last digit again and opens the port the five digits name.
    screen().Type("\r");
    ASSERT_TRUE(WaitForCount(ConsoleText(kWaiting), 1)) << Dump();
    EXPECT_TRUE(screen().Row(field_row).ends_with(": " + digits)) << Dump();
    TcpClient client = Connect();
    ExpectEcho(client, "port field", 1);
}

// Sequences that would set the title, clear the screen or reset the terminal, if they reached it
// whole. They come back byte for byte and the screen keeps its rows, title and colours. Wine's
// console acts on none of them whatever its mode, so this shows the echo and the screen only; the
// mode that keeps a Windows console from acting on them (virtual-terminal processing off) is
// WineConsoleLayerTest.TerminalProcessingIsOffWhileRunningAndBackAtExit's.
TEST_F(WineServerTest, ClientBytesComeBackWholeAndTheScreenKeepsItsRowsAndTitle) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    TcpClient client = Connect();
    const std::string hostile =
        "\x1b]0;przejety\x07\x1b]2;przejety\x1b\\\x1b[2J\x1b[3J\x1b[H\x1b[?1049h\x1b"
        "c\x1b[41mfalszywy wiersz\x1b[0m";
    ExpectEcho(client, hostile, 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(screen().Title(), kTitle);
    EXPECT_FALSE(screen().AltScreen());
    EXPECT_GE(screen().FindRow(ConsoleText(kBannerText)), 0) << Dump();
    EXPECT_GE(screen().FindRow(ConsoleText(kLoaded)), 0) << Dump();
    EXPECT_GE(screen().FindRow(kPortPrompt), 0) << Dump();
    const int row = screen().FindRow("falszywy wiersz");
    ASSERT_GE(row, 0) << Dump();
    EXPECT_EQ(screen().CellAt(row, ColumnOf("falszywy wiersz")).bg, kPaletteDefault) << Dump();
}

}  // namespace
}  // namespace wine_test
