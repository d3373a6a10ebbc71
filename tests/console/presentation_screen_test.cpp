// The banner, stamps, rule lines and the port field as they show on a terminal: the driver runs
// each piece on the real console layer under a pseudo-terminal, and libvterm shows the screen.
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "screen_helpers.h"
#include "support/screen_texts.h"
#include "support/terminal.h"
#include "support/utf8.h"

namespace {

using console_test::CellsText;
using console_test::kWait;
using console_test::milliseconds;
using console_test::StartDriver;
using testing_support::LaunchOptions;
using testing_support::TerminalSession;

constexpr char kShade[] = "\u2592";  // ▒
constexpr char kRule[] = "\u2500";   // ─

// Palette indexes as libvterm reports them for the console colours.
using testing_support::kPaletteBlack;
using testing_support::kPaletteBrightBlue;
using testing_support::kPaletteBrightGreen;
using testing_support::kPaletteBrightRed;
using testing_support::kPaletteBrightWhite;
using testing_support::kPaletteBrightYellow;
using testing_support::kPaletteDarkGrey;
using testing_support::kPaletteLightGrey;

// Which cell of a run does not show the given colours; "" when every one does.
std::string ColourMismatch(const TerminalSession& session, int row, int from, int count, int fg,
                           int bg) {
    for (int col = from; col < from + count; ++col) {
        const testing_support::Cell cell = session.CellAt(row, col);
        if (cell.fg != fg || cell.bg != bg || cell.reverse) {
            return "row " + std::to_string(row) + " column " + std::to_string(col) + ": fg " +
                   std::to_string(cell.fg) + ", bg " + std::to_string(cell.bg) +
                   (cell.reverse ? ", reversed" : "");
        }
    }
    return "";
}

std::string Repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

TEST(BannerScreenTest, PaintsEchoInBlockCellsWithItsTexts) {
    TerminalSession session = StartDriver({"banner"});
    ASSERT_TRUE(session.WaitFor([&] {
        return session.FindRow("maj 2004") >= 0 && session.Cursor() == std::make_pair(9, 0);
    })) << session.Screen();

    // Columns 16 to 42: E, C, H and O, each letter in its own range of columns.
    const char* const kPicture[5] = {
        "######  ####  ##  ##  #### ", "##     ##  ## ##  ## ##  ##", "####   ##     ###### ##  ##",
        "##     ##  ## ##  ## ##  ##", "######  ####  ##  ##  #### ",
    };
    constexpr int kFirstRow = 2;  // two line breaks before the first row
    for (int r = 0; r < 5; ++r) {
        const int row = kFirstRow + r;
        for (int col = 0; col <= 45; ++col) {
            const bool block = col >= 16 && col <= 42 && kPicture[r][col - 16] == '#';
            EXPECT_EQ(session.CellAt(row, col).text, block ? kShade : " ")
                << "row " << row << " column " << col << "\n"
                << session.Screen();
        }
    }

    struct Text {
        int row;
        int col;
        const char* text;
        int cells;
    };
    const Text texts[] = {
        {kFirstRow, 46, "SERWER US\u0141UGI ECHO", 18},
        {kFirstRow + 1, 52, "jednow\u0105tkowy", 12},
        {kFirstRow + 3, 48, "Quellmar", 8},
        {kFirstRow + 4, 56, "maj 2004", 8},
    };
    for (const Text& t : texts) {
        EXPECT_EQ(CellsText(session, t.row, t.col, t.cells), t.text);
        EXPECT_EQ(session.CellAt(t.row, t.col - 1).text, " ") << t.text << " starts at " << t.col;
        EXPECT_EQ(session.Row(t.row).size(),
                  session.Row(t.row).find(t.text) + std::string(t.text).size())
            << t.text << " ends its row";
    }
    EXPECT_EQ(session.Row(kFirstRow + 2).find_first_not_of(" \u2592"), std::string::npos)
        << "the middle row has no text";
    for (const int row : {0, 1, 7, 8, 9}) {
        EXPECT_EQ(session.Row(row), "") << "row " << row;
    }

    // The cursor: at the start of the third row below the banner's last row.
    EXPECT_EQ(session.Cursor(), std::make_pair(kFirstRow + 4 + 3, 0));
    session.Type("x");
    EXPECT_EQ(session.WaitForExit(kWait), 0);
}

TEST(StampScreenTest, ShowsTimeMillisecondsAndMarkerThenTheMessageAtColumn16) {
    struct Case {
        const char* milliseconds;
        const char* stamp;
    };
    // The milliseconds always in three digits. The test clock moves on by a millisecond after each
    // reading, so at 999 ms a stamp whose time and milliseconds came from two readings would
    // show 07.000 or 08.999.
    const Case cases[] = {
        {"0", "09:05:07.000 \u00BB\u00BB"},
        {"7", "09:05:07.007 \u00BB\u00BB"},
        {"45", "09:05:07.045 \u00BB\u00BB"},
        {"999", "09:05:07.999 \u00BB\u00BB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("milliseconds ") + c.milliseconds);
        TerminalSession session = StartDriver({"stamp", "09:05:07", c.milliseconds});
        ASSERT_EQ(session.WaitForExit(kWait), 0) << session.Screen();

        const int stamp_cells = static_cast<int>(std::string(c.stamp).size()) - 2;  // » is 2 bytes
        EXPECT_EQ(CellsText(session, 0, 0, stamp_cells), c.stamp) << session.Screen();
        EXPECT_EQ(ColourMismatch(session, 0, 0, stamp_cells, kPaletteDarkGrey, kPaletteBlack), "");
        EXPECT_EQ(CellsText(session, 0, stamp_cells, 16 - stamp_cells),
                  std::string(static_cast<std::size_t>(16 - stamp_cells), ' '));
        EXPECT_EQ(CellsText(session, 0, 16, 20), "komunikat po stemplu");
        EXPECT_EQ(ColourMismatch(session, 0, 16, 20, kPaletteLightGrey, kPaletteBlack), "");
        EXPECT_EQ(session.Row(1), "");
    }
}

TEST(RuleScreenTest, RuleInItsColourThenBrightWhiteText) {
    struct Case {
        const char* count;
        const char* colour;
        int glyphs;
        int rule_palette;
        int rule_background;
        int text_row;
        int text_col;
    };
    const Case cases[] = {
        // A full row of an 80-column console: the text goes on the next row, on a terminal
        // wider than 80 as well.
        {"80", "12", 80, kPaletteBrightRed, kPaletteBlack, 1, 0},
        {"3", "10", 3, kPaletteBrightGreen, kPaletteBlack, 0, 3},
        // Bright yellow on bright blue (0x9E): a background code of three digits.
        {"5", "158", 5, kPaletteBrightYellow, kPaletteBrightBlue, 0, 5},
        // No glyph, but the colour after it is still bright white.
        {"0", "12", 0, kPaletteBrightRed, kPaletteBlack, 0, 0},
        {"-4", "12", 0, kPaletteBrightRed, kPaletteBlack, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("count ") + c.count + ", colour " + c.colour);
        LaunchOptions options;
        options.cols = 100;
        TerminalSession session = StartDriver({"rule", c.count, c.colour}, options);
        ASSERT_EQ(session.WaitForExit(kWait), 0) << session.Screen();

        EXPECT_EQ(CellsText(session, 0, 0, c.glyphs), Repeat(kRule, c.glyphs)) << session.Screen();
        EXPECT_EQ(ColourMismatch(session, 0, 0, c.glyphs, c.rule_palette, c.rule_background), "");
        EXPECT_EQ(session.CountOf(kRule), c.glyphs);
        if (c.text_row > 0) {
            EXPECT_EQ(session.Row(0), Repeat(kRule, c.glyphs)) << "nothing after the rule's row";
        }

        const std::string text = "po linii i w konsoli";
        EXPECT_EQ(CellsText(session, c.text_row, c.text_col, static_cast<int>(text.size())), text)
            << session.Screen();
        EXPECT_EQ(ColourMismatch(session, c.text_row, c.text_col, static_cast<int>(text.size()),
                                 kPaletteBrightWhite, kPaletteBlack),
                  "");
    }
}

// One key (or several) typed into the port field, and what the field shows afterwards.
struct FieldStep {
    std::string keys;
    std::string cells;   // the field's cells
    int cursor;          // the cursor's cell within the field
    bool prints = true;  // whether the keys make the field print anything
    bool screen_unchanged = false;
};

struct FieldCase {
    const char* name;
    int width;
    std::vector<FieldStep> steps;
    std::string text;         // what the field yields on the Enter that ends it
    std::string final_cells;  // the field's cells once it has ended
};

const std::vector<FieldCase>& FieldCases() {
    static const std::vector<FieldCase> cases = {
        {"digits echo; Enter after three digits",
         5,
         {{"1", "1    ", 1}, {"2", "12   ", 2}, {"3", "123  ", 3}},
         "123",
         "123  "},
        {"Backspace on an empty field leaves the screen as it was",
         5,
         {{"\x7F", "     ", 0, true, true}, {"\b", "     ", 0, true, true}, {"4", "4    ", 1}},
         "4",
         "4    "},
        {"Enter on an empty field does nothing",
         5,
         {{"\r", "     ", 0, false}, {"\r", "     ", 0, false}, {"7", "7    ", 1}},
         "7",
         "7    "},
        // ':' and '/' are the codes right after and right before the digits.
        {"letters, signs, Space and extended keys are ignored",
         5,
         {{"a Z-+.:/", "     ", 0, false},
          {"\033[A\033[D\033[H\033[3~\033OP\033[24~", "     ", 0, false},
          {"\u0142\t\033\033[B", "     ", 0, false},
          {"5", "5    ", 1},
          {"\x03x\033[C\u00F3", "5    ", 1, false},
          {"6", "56   ", 2}},
         "56",
         "56   "},
        {"past the width the spinner turns in the last cell",
         5,
         {{"12345", "12345", 5},
          {"6", "1234|", 5},
          {"7", "1234/", 5},
          {"8", "1234-", 5},
          {"9", "1234\\", 5},
          {"0", "1234|", 5}},
         "12345",
         "12345"},
        {"Backspace under the spinner, then a digit; the phase goes on",
         5,
         {{"123456", "1234|", 5},
          {"7", "1234/", 5},
          {"\x7F", "1234 ", 4},
          {"9", "12349", 5},
          {"0", "1234-", 5}},
         "12349",
         "12349"},
        {"Backspace deletes digits down to the empty field",
         5,
         {{"12", "12   ", 2},
          {"\b", "1    ", 1},
          {"\x7F", "     ", 0},
          {"\x7F", "     ", 0, true, true},
          {"3", "3    ", 1}},
         "3",
         "3    "},
        {"Enter on a full field yields all its digits",
         5,
         {{"98765", "98765", 5}},
         "98765",
         "98765"},
        {"width 1",
         1,
         {{"4", "4", 1},
          {"5", "|", 1},
          {"6", "/", 1},
          {"\x7F", " ", 0},
          {"7", "7", 1},
          {"8", "-", 1}},
         "7",
         "7"},
    };
    return cases;
}

TEST(PortFieldScreenTest, FollowsTheKeysTyped) {
    constexpr int kFieldColumn = 16 + 19;  // after "\t\tPodaj numer portu: "
    for (const FieldCase& c : FieldCases()) {
        SCOPED_TRACE(c.name);
        TerminalSession session = StartDriver({"field", std::to_string(c.width)});
        ASSERT_TRUE(session.WaitFor([&] {
            return session.FindRow("Podaj numer portu:") == 0 &&
                   session.Cursor() == std::make_pair(0, kFieldColumn);
        })) << session.Screen();

        // The cell before the field (the prompt's blank) and the one after it stay blank.
        const auto field_shows = [&](const std::string& cells) {
            return CellsText(session, 0, kFieldColumn - 1, c.width + 2) == " " + cells + " ";
        };
        for (const FieldStep& step : c.steps) {
            const std::size_t output_before = session.RawOutput().size();
            const std::string screen_before = session.Screen();
            // Typed while a key read waits, so that Ctrl+C is a key (the step before printed, so
            // this is the read that follows it).
            ASSERT_TRUE(session.WaitFor([&] { return testing_support::ReadsKeys(session); }));
            session.Type(step.keys);
            const bool shown = session.WaitFor([&] {
                return field_shows(step.cells) &&
                       session.Cursor() == std::make_pair(0, kFieldColumn + step.cursor) &&
                       (!step.prints || session.RawOutput().size() > output_before);
            });
            ASSERT_TRUE(shown) << "after typing " << testing::PrintToString(step.keys) << "\n"
                               << session.Screen() << "\ncursor column " << session.Cursor().second;
            if (step.screen_unchanged) {
                EXPECT_EQ(session.Screen(), screen_before);
            }
        }

        session.Type("\r");
        ASSERT_TRUE(session.WaitForText("TEXT=[")) << session.Screen();
        EXPECT_EQ(session.Row(1), "TEXT=[" + c.text + "]");
        EXPECT_TRUE(field_shows(c.final_cells)) << session.Screen();
        EXPECT_EQ(session.WaitForExit(kWait), 0);
    }
}

// The console glyph of a byte, as UTF-8.
std::string GlyphOf(int byte) {
    const char one = static_cast<char>(byte);
    return testing_support::ConsoleText(std::string_view(&one, 1));
}

std::string GlyphsOf(int first, int last) {
    std::string out;
    for (int byte = first; byte <= last; ++byte) {
        out += GlyphOf(byte);
    }
    return out;
}

// The slice of the raw output between two markers.
std::string Between(const std::string& raw, const std::string& begin, const std::string& end) {
    const std::size_t from = raw.find(begin);
    if (from == std::string::npos) {
        return "<no " + begin + ">";
    }
    const std::size_t to = raw.find(end, from + begin.size());
    if (to == std::string::npos) {
        return "<no " + end + ">";
    }
    return raw.substr(from + begin.size(), to - from - begin.size());
}

// Whether every ESC in the output starts one of the layer's own sequences: a colour (SGR), the
// title stack (XTWINOPS 22/23) or the title itself (OSC 0 ended by BEL).
bool OnlyOwnEscapeSequences(const std::string& raw, std::string& why) {
    for (std::size_t at = raw.find('\x1B'); at != std::string::npos;
         at = raw.find('\x1B', at + 1)) {
        if (raw.compare(at, 2, "\x1B[") == 0) {
            std::size_t end = at + 2;
            while (end < raw.size() && ((raw[end] >= '0' && raw[end] <= '9') || raw[end] == ';')) {
                ++end;
            }
            if (end < raw.size() && (raw[end] == 'm' || raw[end] == 't')) {
                continue;
            }
        } else if (raw.compare(at, 4, "\x1B]0;") == 0) {
            const std::size_t end = raw.find_first_of("\a\x1B", at + 4);
            if (end != std::string::npos && raw[end] == '\a') {
                continue;
            }
        }
        why = "unexpected escape at byte " + std::to_string(at) + ": " +
              testing::PrintToString(raw.substr(at, 12));
        return false;
    }
    return true;
}

TEST(ByteSweepScreenTest, EveryByteShowsAsItsGlyphThroughBothChannels) {
    LaunchOptions options;
    options.rows = 30;
    options.cols = 100;
    TerminalSession session = StartDriver({"sweep"}, options);
    ASSERT_TRUE(session.WaitForText("po printf po konsoli")) << session.Screen();

    for (const char* channel : {"[[printf]]", "[[console]]"}) {
        SCOPED_TRACE(channel);
        const int row = session.FindRow(channel) + 1;
        ASSERT_GT(row, 0);
        // 0x00-0x06 as glyphs; BEL takes no cell, BS steps back onto 0x06's cell and the tab
        // blanks it and the next one up to column 8; LF starts the next row; 0x0B and 0x0C are
        // then written over after CR by the bytes from 0x0E on, 80 to a row.
        EXPECT_EQ(CellsText(session, row, 0, 9), GlyphsOf(0x00, 0x05) + "   ");
        EXPECT_EQ(CellsText(session, row + 1, 0, 81), GlyphsOf(0x0E, 0x5D) + " ");
        EXPECT_EQ(CellsText(session, row + 2, 0, 81), GlyphsOf(0x5E, 0xAD) + " ");
        EXPECT_EQ(CellsText(session, row + 3, 0, 81), GlyphsOf(0xAE, 0xFD) + " ");
        EXPECT_EQ(CellsText(session, row + 4, 0, 3), GlyphsOf(0xFE, 0xFF) + " ");
        EXPECT_EQ(session.CellAt(row + 1, 0x1B - 0x0E).text, "\u2190");  // ESC as ←
        EXPECT_EQ(session.CellAt(row + 2, 0x7F - 0x5E).text, "\u2302");  // DEL as ⌂
        EXPECT_EQ(ColourMismatch(session, row + 2, 0, 80, kPaletteBrightGreen, kPaletteBlack), "");
    }

    // Afterwards: the title, the screen and the colour are as the program set them.
    EXPECT_EQ(session.Title(), "przeglad bajtow");
    EXPECT_FALSE(session.AltScreen());
    const int after = session.FindRow("po printf po konsoli");
    EXPECT_EQ(ColourMismatch(session, after, 0, 20, kPaletteBrightGreen, kPaletteBlack), "");
    EXPECT_EQ(session.Cursor(), std::make_pair(after + 1, 0));
    session.Type("x");
    ASSERT_EQ(session.WaitForExit(kWait), 0);

    // No byte of the sweep became an escape sequence or a control the terminal would act on.
    const std::string& raw = session.RawOutput();
    const std::string through_printf = Between(raw, "[[printf]]", "[[console]]");
    const std::string through_console = Between(raw, "[[console]]", "[[end]]");
    for (const std::string* sweep : {&through_printf, &through_console}) {
        EXPECT_EQ(sweep->find('\x1B'), std::string::npos);
        const auto decoded = testing_support::DecodeUtf8(*sweep);
        ASSERT_TRUE(decoded.has_value()) << "not UTF-8: " << testing::PrintToString(*sweep);
        for (const char32_t c : *decoded) {
            EXPECT_TRUE(testing_support::IsSafeOnTerminal(c))
                << "U+" << std::hex << static_cast<unsigned>(c);
        }
    }
    EXPECT_EQ(through_printf, through_console) << "both channels show the same";
    std::string why;
    EXPECT_TRUE(OnlyOwnEscapeSequences(raw, why)) << why;

    // The title from before comes back at exit, on terminals that keep a stack of titles.
    const std::size_t pushed = raw.find("\x1B[22;0t");
    const std::size_t titled = raw.find("\x1B]0;");
    const std::size_t popped = raw.rfind("\x1B[23;0t");
    ASSERT_NE(pushed, std::string::npos);
    ASSERT_NE(popped, std::string::npos);
    EXPECT_LT(pushed, titled);
    EXPECT_GT(popped, raw.rfind("\x1B]0;"));
}

}  // namespace
