// Turns console bytes into what a UTF-8 terminal must be sent so that it shows them as an
// 80-column Windows console would, or into the rows such a console would show, as plain UTF-8
// lines for a log. No input byte can form an escape sequence: every byte is either one of the
// five that act (BS, TAB, LF, CR, BEL) or a glyph.
#pragma once

#include <cstddef>

namespace console_text {

constexpr int kConsoleColumns = 80;
constexpr int kTabWidth = 8;

// Where the console's cursor stands within its row.
struct ColumnModel {
    int column = 0;  // 0 to kConsoleColumns - 1
};

// The most output bytes one input byte can give (a tab filling a row, then the row's end).
constexpr std::size_t kRenderBound = kTabWidth + 2;

// Writes the terminal form of bytes [in, in + n) to out, which has room for n * kRenderBound
// bytes, and moves the model's cursor. Returns the number of bytes written.
// Runs of printable ASCII are copied whole, each up to its row's end.
std::size_t RenderBytes(ColumnModel& model, const char* in, std::size_t n, char* out);

// The same output as RenderBytes, byte for byte, taking every byte by itself through the console's
// rules: the reference the fuzzer and the tests hold RenderBytes to.
std::size_t RenderEachByte(ColumnModel& model, const char* in, std::size_t n, char* out);

// The most bytes one glyph takes in UTF-8.
constexpr std::size_t kGlyphBound = 3;

// Writes the UTF-8 form of the glyph the console shows for `byte` to out, which has room for
// kGlyphBound + 1 bytes. Returns the number of bytes that belong to it (1 to kGlyphBound).
std::size_t WriteGlyph(unsigned char byte, char* out);

// The row a log is being given, as the console would show it: the code page 852 byte of each cell
// written so far and the cursor. BS and CR move the cursor within the row, so later bytes write
// over its cells as they would on the screen; the row goes out once the console would leave it.
struct LogRow {
    int column = 0;  // the cursor, 0 to kConsoleColumns - 1
    int length = 0;  // cells in use, from the row's start
    unsigned char cells[kConsoleColumns] = {};
    // A client's text is in the row, or a client's byte began it (its line end, or the wrap of
    // its text at the row's end): the row goes out marked.
    bool client = false;
};

// What begins each line of the log that holds a client's text: written before the row's cells,
// outside its 80 columns, so that no byte of the row (a CR, a Backspace) reaches it. No row of the
// server's own begins so: a status row begins with its time, an error row with the 16-column
// indent, the others with their text.
inline constexpr char kClientRowMark[] = "> ";
constexpr std::size_t kClientRowMarkLength = sizeof kClientRowMark - 1;

// The most bytes one finished row gives: the mark, a glyph of up to three bytes in every cell, a
// line end.
constexpr std::size_t kLogRowBound = kClientRowMarkLength + kConsoleColumns * kGlyphBound + 1;
// The most output bytes one input byte adds (a tab's eight cells and a line end), not counting
// the row already begun, which is at most kLogRowBound.
constexpr std::size_t kLogRenderBound = kTabWidth * kGlyphBound + 1;

// Writes to out the rows that bytes [in, in + n) finish, each as UTF-8 text and LF, with no
// control byte but LF: the row's glyphs, a line end where the console's row ends (LF, or the
// cursor passing the 80th column). out has room for kLogRowBound + n * kLogRenderBound bytes.
// The row still open stays in `row`. Returns the number of bytes written. For the server's own
// text: the rows it begins are not marked.
std::size_t RenderLogBytes(LogRow& row, const char* in, std::size_t n, char* out);

// The same for a client's text: the same rows, each begun with kClientRowMark, the row open when
// the text comes and every row its bytes begin. A row stays marked when the server's text ends it
// (the line end before the dotted separator).
std::size_t RenderClientLogBytes(LogRow& row, const char* in, std::size_t n, char* out);

// Ends the open row as a line end would, when it has any cell: writes it (with its mark when it is
// a client's) and its LF to out (room for kLogRowBound bytes). Returns the number of bytes
// written.
std::size_t EndLogRow(LogRow& row, char* out);

}  // namespace console_text
