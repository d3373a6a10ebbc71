// Any bytes through the console renderer, in pieces of any size that share one column model, as
// the two output channels share the screen's cursor: the screen's output, the log's rows and the
// per-byte path all held to what an 80-column console shows. In the log each piece is the server's
// or a client's: a client's rows are the server's renderer's rows with the mark before each, and
// no other row has it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common/render.h"

namespace {

[[noreturn]] void Fail(const char* what, int value) {
    std::fprintf(stderr, "render fuzz: %s (%d)\n", what, value);
    std::abort();
}

// The column the console's cursor must reach after one input byte.
int NextColumnFromInput(int column, unsigned char byte) {
    switch (byte) {
        case '\a':
            return column;
        case '\b':
            return column > 0 ? column - 1 : 0;
        case '\t':
            return (column / 8 + 1) * 8 % 80;
        case '\n':
        case '\r':
            return 0;
        default:
            return (column + 1) % 80;
    }
}

// A terminal fed with the rendered text: every character takes one cell; a row is full after 80
// cells and must then be ended with CR LF before anything else comes.
struct ScreenModel {
    int column = 0;
    bool row_full = false;  // 80 cells written, CR LF owed
    bool carriage_returned = false;
};

void ShowCharacter(ScreenModel& screen, std::uint32_t character) {
    if (screen.row_full) {
        Fail("a character past the 80th cell", static_cast<int>(character));
    }
    screen.carriage_returned = false;
    if (++screen.column == 80) {
        screen.row_full = true;
    }
}

void ShowControl(ScreenModel& screen, unsigned char byte) {
    if (screen.row_full && byte != '\r' && !(byte == '\n' && screen.carriage_returned)) {
        Fail("a full row not ended by CR LF", byte);
    }
    switch (byte) {
        case '\a':
            break;
        case '\b':
            if (screen.column == 0) {
                Fail("BS at the first column", 0);
            }
            --screen.column;
            break;
        case '\r':
            screen.column = 0;
            screen.carriage_returned = true;
            return;
        case '\n':
            if (screen.column != 0) {
                Fail("LF without CR", screen.column);
            }
            screen.row_full = false;
            break;
        default:
            Fail("a control byte in the output", byte);
    }
    screen.carriage_returned = false;
}

// Decodes the character at out[i] strictly as UTF-8 (no C1 control) and moves i past it.
std::uint32_t DecodeCharacter(const unsigned char* out, std::size_t n, std::size_t& i) {
    const unsigned char lead = out[i];
    std::size_t length = 1;
    std::uint32_t character = lead;
    std::uint32_t smallest = 0;
    if (lead >= 0x80) {
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            character = lead & 0x1Fu;
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            character = lead & 0x0Fu;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            character = lead & 0x07u;
            smallest = 0x10000;
        } else {
            Fail("not a UTF-8 lead byte", lead);
        }
        if (i + length > n) {
            Fail("a UTF-8 character cut at the end of a piece", lead);
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((out[i + k] & 0xC0) != 0x80) {
                Fail("not a UTF-8 continuation byte", out[i + k]);
            }
            character = (character << 6) | (out[i + k] & 0x3Fu);
        }
        if (character < smallest || character > 0x10FFFF ||
            (character >= 0xD800 && character <= 0xDFFF)) {
            Fail("an overlong or invalid UTF-8 character", static_cast<int>(character));
        }
        if (character >= 0x80 && character <= 0x9F) {
            Fail("a C1 control in the output", static_cast<int>(character));
        }
    }
    i += length;
    return character;
}

// Decodes one piece of output strictly as UTF-8 and feeds it to the screen model.
void CheckOutput(ScreenModel& screen, const unsigned char* out, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = out[i];
        if (lead < 0x20 || lead == 0x7F) {
            ShowControl(screen, lead);
            ++i;
            continue;
        }
        ShowCharacter(screen, DecodeCharacter(out, n, i));
    }
}

// One piece of a log: whole lines of at most 80 characters, with no control byte but their LF.
void CheckLogOutput(const unsigned char* out, std::size_t n) {
    std::size_t i = 0;
    int characters = 0;
    while (i < n) {
        const unsigned char lead = out[i];
        if (lead == '\n') {
            characters = 0;
            ++i;
            continue;
        }
        if (lead < 0x20 || lead == 0x7F) {
            Fail("a control byte in the log", lead);
        }
        DecodeCharacter(out, n, i);
        if (++characters > 80) {
            Fail("a log line longer than a row", characters);
        }
    }
    if (characters != 0) {
        Fail("a log piece that ends inside a line", characters);
    }
}

// The lines of a piece of the log, each without its LF.
std::vector<std::string> LinesOf(const char* out, std::size_t n) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (out[i] == '\n') {
            lines.emplace_back(out + start, i - start);
            start = i + 1;
        }
    }
    return lines;
}

// The marked log's lines against the same rows from the server's renderer: each the same, with the
// mark before it exactly when a client's text is in its row or a client's byte began it.
// `client_row` follows that for the row open, from the pieces' writers alone.
void CheckMarks(const std::vector<std::string>& marked, const std::vector<std::string>& plain,
                bool& client_row, bool client) {
    if (marked.size() != plain.size()) {
        Fail("the marked log has other rows than the plain one", static_cast<int>(marked.size()));
    }
    const std::string mark(console_text::kClientRowMark, console_text::kClientRowMarkLength);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (marked[i] != (client_row ? mark + plain[i] : plain[i])) {
            Fail(client_row ? "a client's row without its mark, or with other cells"
                            : "a row of the server's own marked, or with other cells",
                 static_cast<int>(i));
        }
        client_row = client;  // the next row is begun by this piece's bytes
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the largest piece, so that runs cut the bytes anywhere from one at a
    // time to all at once; each piece then takes its length from the byte before it.
    const std::size_t largest = static_cast<std::size_t>(data[0]) + 1;
    std::size_t at = 1;
    console_text::ColumnModel model;
    console_text::ColumnModel each_byte_model;
    console_text::LogRow log_row;
    console_text::LogRow plain_row;  // the same pieces, every one rendered as the server's
    bool client_row = false;
    ScreenModel screen;
    int expected_column = 0;
    std::vector<char> out;
    std::vector<char> each_byte_out;
    std::vector<char> plain_out;
    while (at < size) {
        // The length byte's low bit says whose the piece is in the log: the server's or a client's.
        const bool client = (data[at] & 1) != 0;
        const std::size_t wanted = (data[at] >> 1) % largest + 1;
        const std::size_t piece = wanted < size - at ? wanted : size - at;
        const auto* in = reinterpret_cast<const char*>(data + at);
        out.assign(piece * console_text::kRenderBound, '\0');
        const std::size_t written = console_text::RenderBytes(model, in, piece, out.data());
        if (written > out.size()) {
            Fail("more output than the bound", static_cast<int>(written));
        }
        // The per-byte renderer, with a model of its own: the copies of printable ASCII runs must
        // give the very same bytes and column.
        each_byte_out.assign(piece * console_text::kRenderBound, '\0');
        const std::size_t each_byte_written =
            console_text::RenderEachByte(each_byte_model, in, piece, each_byte_out.data());
        if (each_byte_written != written ||
            std::memcmp(each_byte_out.data(), out.data(), written) != 0) {
            Fail("output differs from the per-byte path's", static_cast<int>(written));
        }
        if (each_byte_model.column != model.column) {
            Fail("the column differs from the per-byte path's", model.column);
        }
        // Valid UTF-8 that a terminal can only show: no ESC, no C1 control, no control byte other
        // than BEL, BS, CR and LF.
        CheckOutput(screen, reinterpret_cast<const unsigned char*>(out.data()), written);
        // Two models of our own follow the cursor, one from the bytes that go in and one from the
        // cells that come out (the screen); both must agree with the renderer's column.
        for (std::size_t k = 0; k < piece; ++k) {
            expected_column = NextColumnFromInput(expected_column, data[at + k]);
        }
        if (model.column < 0 || model.column >= console_text::kConsoleColumns) {
            Fail("the column model left the row", model.column);
        }
        if (model.column != expected_column) {
            Fail("the column model differs from the input's", model.column);
        }
        // The other channel may write next: a full row must already be ended within this piece.
        if (screen.row_full) {
            Fail("a piece ends on a full row", screen.column);
        }
        if (screen.column != model.column) {
            Fail("the column model differs from the screen's", screen.column);
        }
        // The same piece into a log: the rows it finishes, whole UTF-8 lines of at most 80
        // characters and no control byte but LF, and a cursor where the screen's is.
        plain_out.assign(console_text::kLogRowBound + piece * console_text::kLogRenderBound, '\0');
        const std::size_t plain_logged =
            console_text::RenderLogBytes(plain_row, in, piece, plain_out.data());
        if (plain_logged > plain_out.size()) {
            Fail("more log output than the bound", static_cast<int>(plain_logged));
        }
        CheckLogOutput(reinterpret_cast<const unsigned char*>(plain_out.data()), plain_logged);
        if (plain_row.column != model.column || plain_row.length < plain_row.column ||
            plain_row.length > console_text::kConsoleColumns) {
            Fail("the log's row differs from the screen's", plain_row.column);
        }
        // And as its writer's, marked, within the same bound.
        out.assign(console_text::kLogRowBound + piece * console_text::kLogRenderBound, '\0');
        const std::size_t logged =
            client ? console_text::RenderClientLogBytes(log_row, in, piece, out.data())
                   : console_text::RenderLogBytes(log_row, in, piece, out.data());
        if (logged > out.size()) {
            Fail("more marked log output than the bound", static_cast<int>(logged));
        }
        if (client) {
            client_row = true;  // the row open now holds a client's bytes
        }
        CheckMarks(LinesOf(out.data(), logged), LinesOf(plain_out.data(), plain_logged), client_row,
                   client);
        if (log_row.client != client_row || log_row.column != plain_row.column ||
            log_row.length != plain_row.length ||
            std::memcmp(log_row.cells, plain_row.cells,
                        static_cast<std::size_t>(plain_row.length)) != 0) {
            Fail("the marked log's open row differs from the plain one", log_row.column);
        }
        at += piece;
    }
    plain_out.assign(console_text::kLogRowBound, '\0');
    const std::size_t plain_ended = console_text::EndLogRow(plain_row, plain_out.data());
    CheckLogOutput(reinterpret_cast<const unsigned char*>(plain_out.data()), plain_ended);
    out.assign(console_text::kLogRowBound, '\0');
    const std::size_t ended = console_text::EndLogRow(log_row, out.data());
    CheckMarks(LinesOf(out.data(), ended), LinesOf(plain_out.data(), plain_ended), client_row,
               false);
    return 0;
}
