// The 80-column renderer: console bytes to terminal UTF-8, and to the log's plain UTF-8 rows.
#include "platform/common/render.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/common/glyphs.h"

namespace console_text {
namespace {

// A glyph's UTF-8 bytes, padded to four so that a row can copy each with one store.
struct Utf8 {
    char bytes[4];
    unsigned char length;
};

constexpr Utf8 EncodeUtf8(char32_t c) {
    if (c < 0x80) {
        return {{static_cast<char>(c), 0, 0, 0}, 1};
    }
    if (c < 0x800) {
        return {{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0, 0},
                2};
    }
    return {{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
             static_cast<char>(0x80 | (c & 0x3F)), 0},
            3};
}

// BEL, BS, TAB, LF and CR act on the console; every other byte is a glyph.
constexpr bool Acts(unsigned char byte) {
    return byte <= '\r' && ((0x2780U >> byte) & 1U) != 0;
}

// Whether any of eight bytes lies below 0x0E, where the bytes that act are; a word without one
// holds eight glyphs.
bool HasLowByte(const char* bytes) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return ((word - kOnes * 0x0E) & ~word & (kOnes * 0x80)) != 0;
}

const std::array<Utf8, 256> kGlyphText = [] {
    std::array<Utf8, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        table[byte] = EncodeUtf8(kConsoleGlyphs[byte]);
    }
    return table;
}();

}  // namespace

std::size_t WriteGlyph(unsigned char byte, char* out) {
    const Utf8& glyph = kGlyphText[byte];
    std::memcpy(out, glyph.bytes, sizeof glyph.bytes);  // the padding as well: one store
    return glyph.length;
}

namespace {

// After the last cell of a row the console's cursor goes to the start of the next row at once.
char* AdvanceColumn(ColumnModel& model, char* out) {
    if (++model.column == kConsoleColumns) {
        model.column = 0;
        *out++ = '\r';
        *out++ = '\n';
    }
    return out;
}

// Writes the row's cells as UTF-8 and a line end, and starts a new row, a client's when `client`
// (the bytes being rendered are a client's). Each glyph is copied with its padding; the next glyph
// or the line end covers it (kLogRowBound leaves room for it).
char* WriteLogRow(LogRow& row, char* out, bool client) {
    if (row.client) {
        std::memcpy(out, kClientRowMark, kClientRowMarkLength);
        out += kClientRowMarkLength;
    }
    // A row of printable ASCII, as most are, is its own UTF-8.
    unsigned plain = 1;
    for (int i = 0; i < row.length; ++i) {
        plain &= static_cast<unsigned>(static_cast<unsigned char>(row.cells[i] - 0x20) < 0x5F);
    }
    if (plain != 0) {
        std::memcpy(out, row.cells, static_cast<std::size_t>(row.length));
        out += row.length;
    } else {
        for (int i = 0; i < row.length; ++i) {
            out += WriteGlyph(row.cells[i], out);
        }
    }
    *out++ = '\n';
    row.column = 0;
    row.length = 0;
    row.client = client;
    return out;
}

char* PutLogCell(LogRow& row, unsigned char byte, char* out, bool client) {
    row.cells[row.column] = byte;
    if (++row.column > row.length) {
        row.length = row.column;
    }
    return row.column == kConsoleColumns ? WriteLogRow(row, out, client) : out;
}

std::size_t RenderLog(LogRow& row, const char* in, std::size_t n, char* out, bool client) {
    char* const start = out;
    if (client && n > 0) {
        row.client = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (!Acts(byte)) {
            // Glyphs up to the next byte that acts or the row's end go into the cells at once.
            std::size_t run = 1;
            const std::size_t room = static_cast<std::size_t>(kConsoleColumns - row.column);
            const std::size_t limit = n - i < room ? n - i : room;
            while (run + 8 <= limit && !HasLowByte(in + i + run)) {
                run += 8;
            }
            while (run < limit && !Acts(static_cast<unsigned char>(in[i + run]))) {
                ++run;
            }
            std::memcpy(row.cells + row.column, in + i, run);
            row.column += static_cast<int>(run);
            if (row.column > row.length) {
                row.length = row.column;
            }
            if (row.column == kConsoleColumns) {
                out = WriteLogRow(row, out, client);
            }
            i += run - 1;
            continue;
        }
        switch (byte) {
            case '\a':
                break;  // the console rings; a log has nothing to show
            case '\b':
                if (row.column > 0) {
                    --row.column;
                }
                break;
            case '\t':
                do {
                    out = PutLogCell(row, ' ', out, client);
                } while (row.column % kTabWidth != 0);
                break;
            case '\n':
                out = WriteLogRow(row, out, client);
                break;
            default:  // '\r'
                row.column = 0;
                break;
        }
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace

std::size_t RenderLogBytes(LogRow& row, const char* in, std::size_t n, char* out) {
    return RenderLog(row, in, n, out, false);
}

std::size_t RenderClientLogBytes(LogRow& row, const char* in, std::size_t n, char* out) {
    return RenderLog(row, in, n, out, true);
}

std::size_t EndLogRow(LogRow& row, char* out) {
    return row.length > 0 ? static_cast<std::size_t>(WriteLogRow(row, out, false) - out) : 0;
}

namespace {

// One of the five bytes that act on the console.
char* RenderActingByte(ColumnModel& model, unsigned char byte, char* out) {
    switch (byte) {
        case '\a':
            *out++ = '\a';
            break;
        case '\b':
            if (model.column > 0) {
                --model.column;
                *out++ = '\b';
            }
            break;
        case '\t':
            // Blanks up to the next stop, as the console itself fills a tab.
            do {
                *out++ = ' ';
                out = AdvanceColumn(model, out);
            } while (model.column % kTabWidth != 0);
            break;
        case '\n':
            model.column = 0;
            *out++ = '\r';
            *out++ = '\n';
            break;
        default:  // '\r'
            model.column = 0;
            *out++ = '\r';
            break;
    }
    return out;
}

// One byte as the console takes it: one of the five that act, or a glyph in the next cell.
[[gnu::always_inline]] inline char* RenderByte(ColumnModel& model, unsigned char byte, char* out) {
    if (Acts(byte)) {
        return RenderActingByte(model, byte, out);
    }
    out += WriteGlyph(byte, out);
    return AdvanceColumn(model, out);
}

// Printable ASCII, 0x20-0x7E: the bytes whose glyph is the byte itself in UTF-8.
constexpr bool IsOwnGlyph(unsigned char byte) {
    return static_cast<unsigned char>(byte - 0x20) < 0x5F;
}

// Whether all eight bytes of a word are printable ASCII: none below 0x20 and none at 0x7F or
// above (adding one to each byte sets the top bit of 0x7F; a byte from 0x80 up has it already).
bool IsOwnGlyphWord(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    const std::uint64_t below = (word - kOnes * 0x20) & ~word;
    const std::uint64_t above = (word + kOnes) | word;
    return ((below | above) & (kOnes * 0x80)) == 0;
}

// Copies the printable ASCII that [in, in + limit) starts with to out. Returns how many bytes.
std::size_t CopyOwnGlyphs(const char* in, std::size_t limit, char* out) {
    std::size_t run = 0;
    while (run + 8 <= limit) {
        std::uint64_t word;
        std::memcpy(&word, in + run, sizeof word);
        if (!IsOwnGlyphWord(word)) {
            break;
        }
        std::memcpy(out + run, &word, sizeof word);
        run += 8;
    }
    while (run < limit && IsOwnGlyph(static_cast<unsigned char>(in[run]))) {
        out[run] = in[run];
        ++run;
    }
    return run;
}

// Any number of bytes: printable ASCII in runs, every other byte by itself. Out of line, so that
// RenderBytes for a single byte (a rule line's glyph, one call each) saves no registers for it.
[[gnu::noinline]] std::size_t RenderRuns(ColumnModel& model, const char* in, std::size_t n,
                                         char* out) {
    char* const start = out;
    std::size_t i = 0;
    while (i < n) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (!IsOwnGlyph(byte)) {
            out = RenderByte(model, byte, out);
            ++i;
            continue;
        }
        // Printable ASCII up to the row's end goes out as it came, in one copy; the row's end
        // follows as the per-byte path places it.
        const std::size_t room = static_cast<std::size_t>(kConsoleColumns - model.column);
        const std::size_t run = CopyOwnGlyphs(in + i, n - i < room ? n - i : room, out);
        out += run;
        i += run;
        model.column += static_cast<int>(run);
        if (model.column == kConsoleColumns) {
            model.column = 0;
            *out++ = '\r';
            *out++ = '\n';
        }
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace

std::size_t RenderBytes(ColumnModel& model, const char* in, std::size_t n, char* out) {
    // One byte at a time, as rule lines are drawn, takes the short way.
    if (n == 1) {
        return static_cast<std::size_t>(RenderByte(model, static_cast<unsigned char>(in[0]), out) -
                                        out);
    }
    return RenderRuns(model, in, n, out);
}

std::size_t RenderEachByte(ColumnModel& model, const char* in, std::size_t n, char* out) {
    char* const start = out;
    for (std::size_t i = 0; i < n; ++i) {
        out = RenderByte(model, static_cast<unsigned char>(in[i]), out);
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace console_text
