// The renderer that turns console bytes into terminal output: glyphs for control bytes, the five
// bytes that act, the 80-column row with its wrap and tab stops, and no escape sequence ever.
#include "platform/common/render.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "support/utf8.h"

namespace {

using console_text::ColumnModel;
using console_text::kRenderBound;
using console_text::RenderBytes;
using testing_support::DecodeUtf8;
using testing_support::IsSafeOnTerminal;

// Renders `bytes` starting at `column`; leaves the model's final column in `column`.
std::string Render(std::string_view bytes, int& column) {
    // The model starts at the caller's column and the final column is written back below, so calls
    // that pass the same variable continue one row, although each call builds a new model.
    ColumnModel model{column};
    // RenderBytes is given no capacity, so the buffer must hold the worst case, kRenderBound bytes
    // for each input byte. The extra byte keeps the vector from being empty when `bytes` is.
    std::vector<char> out(bytes.size() * kRenderBound + 1);
    const std::size_t length = RenderBytes(model, bytes.data(), bytes.size(), out.data());
    EXPECT_LE(length, bytes.size() * kRenderBound);
    column = model.column;
    return std::string(out.data(), length);
}

// For tests that look only at the output: it starts at the row's first cell and drops the final
// column.
std::string Render(std::string_view bytes) {
    int column = 0;
    return Render(bytes, column);
}

TEST(RenderBytesTest, ShowsControlBytesAsConsoleGlyphs) {
    struct Case {
        unsigned char byte;
        const char* shown;
    };
    const Case cases[] = {
        {0x00, " "},       // a blank cell
        {0x01, "\u263A"},  // ☺
        {0x0B, "\u2642"},  // ♂
        {0x0C, "\u2640"},  // ♀
        {0x1A, "\u2192"},  // →
        {0x1B, "\u2190"},  // ← : ESC never reaches the terminal as ESC
        {0x1F, "\u25BC"},  // ▼
        {0x7F, "\u2302"},  // ⌂
    };
    for (const Case& c : cases) {
        // Column 5 is far from the row's end, so no wrap adds "\r\n" to the glyph and the column
        // simply goes to 6.
        int column = 5;
        // The byte is passed as a one-character string with its length, because a C string holding
        // 0x00 would count as empty.
        EXPECT_EQ(Render(std::string(1, static_cast<char>(c.byte)), column), c.shown)
            << "byte " << int{c.byte};
        EXPECT_EQ(column, 6) << "byte " << int{c.byte} << " takes one cell";
    }
}

TEST(RenderBytesTest, ShowsCodePageBytesAsUtf8) {
    // The column counts cells but the buffer counts bytes: these six input bytes give four
    // characters of two bytes and two of three, 14 bytes in all.
    EXPECT_EQ(Render("\x88\x9D\xA5\xAF\xB1\xC4"), "\u0142\u0141\u0105\u00BB\u2592\u2500");
}

TEST(RenderBytesTest, ActsOnBackspaceTabLineFeedCarriageReturnAndBell) {
    struct Case {
        const char* name;
        int start_column;
        std::string_view in;
        std::string_view out;
        int end_column;
    };
    // A tab comes out as blanks, 8 - column % 8 of them: five from column 3, and a full eight from
    // column 8, since a tab on a stop goes on to the next one. In "\bx" the column goes from 2 to
    // 1 and back to 2.
    const Case cases[] = {
        {"backspace", 3, "\b", "\b", 2},
        {"backspace then text", 2, "\bx", "\bx", 2},
        {"tab from the row's start", 0, "\t", "        ", 8},
        {"tab from inside a stop", 3, "\t", "     ", 8},
        {"tab on a stop", 8, "\t", "        ", 16},
        {"two tabs reach column 16", 0, "\t\t", std::string_view("                "), 16},
        {"line feed starts the next row", 37, "\n", "\r\n", 0},
        {"carriage return", 37, "\r", "\r", 0},
        {"bell rings and takes no cell", 37, "\a", "\a", 37},
    };
    for (const Case& c : cases) {
        int column = c.start_column;
        EXPECT_EQ(Render(c.in, column), c.out) << c.name;
        EXPECT_EQ(column, c.end_column) << c.name;
    }
}

TEST(RenderBytesTest, TabNearTheRowsEndFillsItAndWraps) {
    // From each of these columns the next stop is 80, the row's end, so the blanks fill the row
    // and the wrap follows at once: eight blanks from column 72, one from column 79, then "\r\n"
    // and column 0.
    for (int start = 72; start < 80; ++start) {
        int column = start;
        const std::string out = Render("\t", column);
        EXPECT_EQ(out, std::string(static_cast<std::size_t>(80 - start), ' ') + "\r\n")
            << "from column " << start;
        EXPECT_EQ(column, 0) << "from column " << start;
    }
    // Column 71 is the last one whose next stop, 72, still lies inside the row, so the tab gives
    // one blank and no wrap.
    int column = 71;
    EXPECT_EQ(Render("\t", column), " ");
    EXPECT_EQ(column, 72);
}

TEST(RenderBytesTest, WrapsRightAfterTheEightiethCell) {
    int column = 0;
    EXPECT_EQ(Render(std::string(79, 'x'), column), std::string(79, 'x'));
    EXPECT_EQ(column, 79);
    // The line end comes with the 80th cell itself and is not put off until another byte arrives,
    // so the column goes from 79 straight to 0 and never stays at 80.
    EXPECT_EQ(Render("y", column), "y\r\n");
    EXPECT_EQ(column, 0);

    // The same across separate calls and with multi-byte glyphs: 80 rule glyphs fill one row.
    column = 0;
    std::string rule;
    for (int i = 0; i < 80; ++i) {
        // Each call passes on nothing but `column`, so the wrap has to follow from that number
        // alone. It counts cells: the row ends after 80 glyphs, which are 240 bytes of UTF-8.
        rule += Render("\xC4", column);
    }
    std::string expected;
    for (int i = 0; i < 80; ++i) {
        expected += "\u2500";
    }
    EXPECT_EQ(rule, expected + "\r\n");
    EXPECT_EQ(column, 0);

    column = 0;
    EXPECT_EQ(Render(std::string(81, 'z'), column),
              std::string(80, 'z') + "\r\n" + std::string(1, 'z'));
    EXPECT_EQ(column, 1);
}

TEST(RenderBytesTest, LineFeedAfterAFullRowGivesOneEmptyRow) {
    // As on the console: the wrap has already moved to the next row, so "\n" ends that row.
    int column = 0;
    // The 80th 'a' gives the first "\r\n" and sets the column to 0; the line feed then gives the
    // second.
    EXPECT_EQ(Render(std::string(80, 'a') + "\n", column), std::string(80, 'a') + "\r\n\r\n");
    EXPECT_EQ(column, 0);
}

TEST(RenderBytesTest, NoInputByteGivesAnEscapeOrControlSequence) {
    // Each byte is tried from each column because the output depends on both: a tab's blanks and
    // the line end of a wrap change with the column, and kRenderBound must hold for the longest of
    // them.
    for (int start = 0; start < console_text::kConsoleColumns; ++start) {
        for (int byte = 0; byte < 256; ++byte) {
            int column = start;
            const std::string out = Render(std::string(1, static_cast<char>(byte)), column);
            ASSERT_LE(out.size(), kRenderBound) << "byte " << byte << " at column " << start;
            const auto decoded = DecodeUtf8(out);
            // This must stop the test on failure, since the loop below reads the decoded
            // characters and there are none when decoding fails.
            ASSERT_TRUE(decoded.has_value()) << "byte " << byte << " gives invalid UTF-8";
            for (const char32_t c : *decoded) {
                ASSERT_TRUE(IsSafeOnTerminal(c))
                    << "byte " << byte << " at column " << start << " gives U+" << std::hex
                    << static_cast<unsigned>(c);
            }
            ASSERT_GE(column, 0);
            ASSERT_LT(column, console_text::kConsoleColumns);
        }
    }
    // Every byte at once, twice over, in one call: still nothing but glyphs and the four acting
    // controls.
    std::string all;
    // The second round puts 0x00 right after 0xFF and starts from whatever column the first round
    // left, so bytes are also checked in the wake of others, which the single-byte calls above
    // cannot do.
    for (int round = 0; round < 2; ++round) {
        for (int byte = 0; byte < 256; ++byte) {
            all += static_cast<char>(byte);
        }
    }
    const std::string out = Render(all);
    EXPECT_EQ(out.find('\x1B'), std::string::npos);
    const auto decoded = DecodeUtf8(out);
    ASSERT_TRUE(decoded.has_value());
    for (const char32_t c : *decoded) {
        EXPECT_TRUE(IsSafeOnTerminal(c)) << "U+" << std::hex << static_cast<unsigned>(c);
    }
}

// RenderEachByte serves as the reference: for the same input and starting column, RenderBytes must
// give the same bytes and leave the same column.
TEST(RenderBytesTest, CopiesPrintableRunsAsTheBytesOneByOneWouldShow) {
    // Runs of printable ASCII of lengths around the eight-byte words and the row's end, with one
    // byte at the edges of printable ASCII, or one that acts, placed anywhere in the run, from
    // every column of the row.
    const unsigned char others[] = {0x00, '\a', '\b', '\t', '\n', '\r', 0x1F,
                                    0x20, 0x7E, 0x7F, 0x80, 0xC4, 0xFF};
    // From column 0, a length of 161 fills two whole rows and puts one cell in a third, so a
    // single call has to wrap twice.
    const std::size_t lengths[] = {1, 7, 8, 9, 16, 17, 79, 80, 81, 161};
    const std::size_t places[] = {0, 1, 7, 8, 9, 15, 16, 17, 40, 79, 80, 81, 160};
    for (const std::size_t length : lengths) {
        std::string run(length, ' ');
        for (std::size_t k = 0; k < length; ++k) {
            // The characters cycle with a period of 94, which is not a multiple of eight, so a
            // word that is dropped, repeated or copied from the wrong place changes the output.
            // Index 0 gives '!', 93 gives '~' and 94 gives '!' again.
            run[k] = static_cast<char>(0x21 + k % 94);  // '!' to '~'
        }
        for (const unsigned char other : others) {
            for (const std::size_t place : places) {
                // Only places inside the run count: a length of 8 uses 0, 1 and 7, and place 160
                // is reached only by a length of 161.
                if (place >= length) {
                    continue;
                }
                std::string in = run;
                in[place] = static_cast<char>(other);
                for (int start = 0; start < console_text::kConsoleColumns; ++start) {
                    // Each renderer moves the column of the model it is given, so the two need
                    // separate models with the same start.
                    ColumnModel copied{start};
                    ColumnModel each{start};
                    std::vector<char> copied_out(in.size() * kRenderBound);
                    std::vector<char> each_out(in.size() * kRenderBound);
                    const std::string got(
                        copied_out.data(),
                        RenderBytes(copied, in.data(), in.size(), copied_out.data()));
                    const std::string expected(
                        each_out.data(),
                        console_text::RenderEachByte(each, in.data(), in.size(), each_out.data()));
                    // The loops make 68,640 comparisons, so the first difference ends the test,
                    // and the message names the byte, its place, the length and the column needed
                    // to repeat it.
                    ASSERT_EQ(got, expected) << "byte " << int{other} << " at " << place << " of "
                                             << length << ", from column " << start;
                    ASSERT_EQ(copied.column, each.column)
                        << "byte " << int{other} << " at " << place << " of " << length
                        << ", from column " << start;
                }
            }
        }
    }
}

}  // namespace

namespace log_rows {

using console_text::EndLogRow;
using console_text::kLogRenderBound;
using console_text::kLogRowBound;
using console_text::LogRow;
using console_text::RenderLogBytes;

// Who writes a piece of a log: the server, or a client through the exchange's echo.
enum class Writer { kServer, kClient };

// The order of pieces in a list is the order of writing. The bytes are a std::string, so a piece
// may contain 0x00.
struct Piece {
    Writer writer;
    std::string bytes;
};

// The log lines that the pieces finish, each rendered as its writer's, then the row left open.
std::string LogOf(const std::vector<Piece>& pieces) {
    // One LogRow lasts through all the pieces, so a row that one piece begins can be continued or
    // ended by the next, even when the writer changes.
    LogRow row;
    std::string log;
    for (const Piece& piece : pieces) {
        // The room for a whole row is needed besides the room for the piece's own bytes, because a
        // short piece can finish a row that earlier pieces built: after "ab" and "c", a lone "\n"
        // gives "abc\n".
        std::vector<char> out(kLogRowBound + piece.bytes.size() * kLogRenderBound);
        const std::size_t length =
            piece.writer == Writer::kClient
                ? console_text::RenderClientLogBytes(row, piece.bytes.data(), piece.bytes.size(),
                                                     out.data())
                : RenderLogBytes(row, piece.bytes.data(), piece.bytes.size(), out.data());
        EXPECT_LE(length, out.size());
        log.append(out.data(), length);
    }
    std::vector<char> out(kLogRowBound);
    // This gives the row that no line end has finished. If that row is empty nothing is added, so
    // a log that ends in "\n" gets no extra line.
    log.append(out.data(), EndLogRow(row, out.data()));
    return log;
}

// The log lines that the server's `pieces`, given one after another, finish, and then the row left
// open as the program's end leaves it (with its own line end).
std::string Log(const std::vector<std::string>& pieces) {
    // The pieces stay separate and are not joined, so each one is a render call of its own and a
    // row has to survive from call to call.
    std::vector<Piece> server_pieces;
    for (const std::string& piece : pieces) {
        server_pieces.push_back({Writer::kServer, piece});
    }
    return LogOf(server_pieces);
}

TEST(RenderLogBytesTest, GivesTheRowsTheConsoleShowsAsPlainUtf8Lines) {
    const std::string row_of_80(80, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string log;
    };
    // A row reaches the log only when it ends, so just its final cells show. In the port field,
    // "12", Backspace, blank, Backspace, "2" gives "12" again; "345" makes it "12345"; the
    // spinner's '|' and '/' and the last '5' each replace the fifth cell; and CR moves to the
    // first cell without erasing. The string with the control bytes is given its length, 8,
    // because it contains 0x00.
    const Case cases[] = {
        {"a line", {"abc\n"}, "abc\n"},
        {"code page letters", {"\x88\x9D\xA5\n"}, "\u0142\u0141\u0105\n"},
        {"control bytes as their glyphs",
         {std::string("\x1b[2J\0\x01\x7f\n", 8)},
         "\u2190[2J \u263A\u2302\n"},
        {"BEL takes no cell", {"a\ab\n"}, "ab\n"},
        {"a tab fills blanks up to the next stop", {"a\tb\n"}, "a       b\n"},
        {"CR writes over the row", {"abc\rX\n"}, "Xbc\n"},
        {"CR after a long run of glyphs", {"0123456789abcdef\r!\n"}, "!123456789abcdef\n"},
        {"BS writes over the cell before", {"12\b3\n"}, "13\n"},
        {"BS at the first cell stays there", {"\bx\n"}, "x\n"},
        {"the port field: digits, Backspace, spinner, the last digit again, CR",
         {"1", "2", "\b", " ", "\b", "2", "3", "4", "5", "\b|", "\b/", "\b5", "\r"},
         "12345\n"},
        {"a full row ends at once", {row_of_80 + "b\n"}, row_of_80 + "\nb\n"},
        {"LF after a full row gives an empty line", {row_of_80 + "\n"}, row_of_80 + "\n\n"},
        {"a row built in pieces", {"ab", "c", "\n"}, "abc\n"},
        {"a row not ended is ended at the end", {"abc"}, "abc\n"},
        {"nothing gives nothing", {""}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Log(c.pieces), c.log) << c.name;
    }
}

TEST(RenderLogBytesTest, KeepsARowOpenUntilTheConsoleWouldLeaveIt) {
    LogRow row;
    std::vector<char> out(kLogRowBound + 8 * kLogRenderBound);
    // CR moves the column to 0 but the row keeps its length of 4, so nothing is put out yet and
    // the four digits are still there for EndLogRow. The size of 5 leaves out the literal's
    // closing zero.
    EXPECT_EQ(RenderLogBytes(row, "7777\r", 5, out.data()), 0U);
    EXPECT_EQ(row.column, 0);
    EXPECT_EQ(row.length, 4);
    EXPECT_EQ(std::string(out.data(), EndLogRow(row, out.data())), "7777\n");
    EXPECT_EQ(EndLogRow(row, out.data()), 0U) << "an empty row gives no line";
}

TEST(RenderLogBytesTest, NoByteValueGivesAControlByteButLineFeed) {
    for (int value = 0; value < 256; ++value) {
        // The added line feed finishes the row within the same call; for the value 0x0A the input
        // is simply two line feeds.
        const std::string log = Log({std::string(1, static_cast<char>(value)) + "\n"});
        const auto characters = testing_support::DecodeUtf8(log);
        ASSERT_TRUE(characters.has_value()) << "byte " << value;
        for (const char32_t c : *characters) {
            // The test is on decoded characters, not on bytes, because bytes from 0x80 to 0x9F are
            // a normal part of UTF-8: U+0142 is 0xC5 0x82. As characters, U+007F to U+009F are
            // controls and must not appear.
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)))
                << "byte " << value << " gives U+" << std::hex << static_cast<int>(c);
        }
    }
}

TEST(RenderClientLogBytesTest, MarksEveryRowThatHoldsAClientsTextOrThatItsBytesBegin) {
    using enum Writer;
    const std::string row_of_80(80, 'a');
    // The first "\n" ends the row the client left open. The 80 dots then fill a row that ends by
    // itself, which is why the expected log has a line end before "Odebrano" that the input lacks.
    const std::string dots = "\n" + std::string(80, '.') + "Odebrano\n";
    // The stamp, a blank and the two markers take 15 cells, so the tab adds a single blank to
    // reach column 16.
    const std::string status = "12:00:01.000 \xAF\xAF\tRozpocz\xA9to";
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::string log;
    };
    // The mark stands outside the 80 cells, so a client's row still holds 80 and CR or Backspace
    // stops at the first cell after it. A row is marked as a whole once a client's byte reaches
    // it, even if the server began it or the byte shows nothing. A client's wrap marks the next
    // row too: 80 cells and then the server's "\n" give a second line with only the mark. In the
    // Backspace case, the two tabs blank out "ABC" and reach column 16.
    const Case cases[] = {
        {"a client's row, ended by the server's line end",
         {{kClient, "abc"}, {kServer, dots}},
         "> abc\n" + std::string(80, '.') + "\nOdebrano\n"},
        {"the row a client's line end begins",
         {{kClient, "abc\n"}, {kServer, "\n"}},
         "> abc\n> \n"},
        {"the row the wrap of a client's text begins",
         {{kClient, row_of_80 + "b"}, {kServer, "\n"}},
         "> " + row_of_80 + "\n> b\n"},
        {"a client's row of exactly 80 cells, then the server's line end",
         {{kClient, row_of_80}, {kServer, "\n"}},
         "> " + row_of_80 + "\n> \n"},
        {"a CR cannot reach the mark",
         {{kClient, "ABCDEF\r" + status}, {kServer, "\n"}},
         "> 12:00:01.000 \u00BB\u00BB Rozpocz\u0119to\n"},
        {"Backspaces cannot reach the mark",
         {{kClient, "ABC\b\b\b\b\b\t\tFunkcja"}, {kServer, "\n"}},
         "> " + std::string(16, ' ') + "Funkcja\n"},
        {"a tab of a client's that ends the row",
         {{kClient, std::string(75, 'x') + "\ty"}, {kServer, "\n"}},
         "> " + std::string(75, 'x') + "     \n> y\n"},
        {"a server's row a client writes into",
         {{kServer, "xyz"}, {kClient, "abc"}, {kServer, "\n"}},
         "> xyzabc\n"},
        {"a client's bytes that show nothing still mark their row",
         {{kClient, "\a\r\b"}, {kServer, "\n"}},
         "> \n"},
        {"the server's rows after a client's are its own",
         {{kClient, "a\n"}, {kServer, "\nb\n" + row_of_80 + "c\n"}},
         "> a\n> \nb\n" + row_of_80 + "\nc\n"},
        {"a client's text that is the mark", {{kClient, "> x"}, {kServer, "\n"}}, "> > x\n"},
        {"a client's row left open at the end", {{kClient, "abc"}}, "> abc\n"},
        {"an empty client's row left open at the end gives nothing",
         {{kClient, "abc\n"}},
         "> abc\n"},
        {"no bytes of a client's mark nothing", {{kClient, ""}, {kServer, "x\n"}}, "x\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogOf(c.pieces), c.log) << c.name;
    }
}

// Whatever a client sends, the rows it writes are the rows the server's renderer gives for the
// same bytes, each with the mark before it: the mark adds, and changes no cell.
TEST(RenderClientLogBytesTest, GivesTheServersRowsWithTheMarkBeforeEach) {
    std::string every_byte;
    for (int value = 0; value < 256; ++value) {
        every_byte += static_cast<char>(value);
    }
    // The 200 tabs fill 20 rows exactly, ten to a row. The 300 letters give three full rows and
    // one of 60, and the final Backspace acts on an empty row, which adds no line to either log.
    for (const std::string& text :
         {every_byte + every_byte, std::string(200, '\t'), std::string(300, 'z') + "\r\n\b"}) {
        const std::string marked = LogOf({{Writer::kClient, text}});
        const std::string plain = LogOf({{Writer::kServer, text}});
        std::string expected;
        for (std::size_t at = 0; at < plain.size();) {
            // Every row of `plain` must have its line end for this split to work; the last one has
            // it because LogOf closes the open row. The piece taken includes the "\n", so an empty
            // row becomes "> \n".
            const std::size_t end = plain.find('\n', at);
            expected += "> " + plain.substr(at, end + 1 - at);
            at = end + 1;
        }
        EXPECT_EQ(marked, expected);
    }
}

}  // namespace log_rows
