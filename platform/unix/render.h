// Turns console bytes into what a UTF-8 terminal must be sent so that it shows them as an
// 80-column Windows console would. No input byte can form an escape sequence: every byte is
// either one of the five that act (BS, TAB, LF, CR, BEL) or a glyph.
#pragma once

#include <cstddef>

namespace win {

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
std::size_t RenderBytes(ColumnModel& model, const char* in, std::size_t n, char* out);

}  // namespace win
