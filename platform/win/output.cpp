// The console's output on Windows: standard output and ConsolePrint through the shared renderer.
#include "platform/win/output.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/common/glyphs.h"
#include "platform/common/render.h"

// The C runtime's own fwrite, which the layer's takeover of it passes every other stream to
// (platform/win/output_takeovers.cpp); the log's rows are written with it.
extern "C" std::size_t __real_fwrite(const void* data, std::size_t size, std::size_t count,
                                     std::FILE* stream);

namespace console_output {
namespace {

// UTF-16 waiting for the screen: at most one colour's worth between two colour changes or waits.
constexpr std::size_t kPendingUnits = 8192;
// Console bytes taken at a time; their screen form fits in kPendingUnits.
constexpr std::size_t kPiece = 512;

// The lock between the main flow and the console's control handler (see HoldOutput in output.h).
struct OutputLock {
    OutputLock() {
        InitializeCriticalSection(&section);
    }
    CRITICAL_SECTION section;
    bool held = false;  // by the main flow; read and changed on the main flow only
};

struct Output {
    OutputLock lock;
    bool started = false;
    HANDLE screen = INVALID_HANDLE_VALUE;  // the console's screen buffer, if there is a console
    bool stdout_is_console = false;        // standard output draws on the same screen
    // The screen's cursor within its row. Both channels move it when standard output is the
    // console; otherwise only ConsolePrint does.
    console_text::ColumnModel column;
    console_text::LogRow log_row;  // the row redirected standard output is being given
    const char* log_label =
        nullptr;  // for the row standard output's text writes next (LabelLogRow)
    wchar_t pending[kPendingUnits] = {};
    std::size_t pending_length = 0;
    bool stdout_failure_shown = false;  // the line of a failed write to standard output
};

// The console is one per process, and so is its output.
Output& TheOutput() {
    static Output output;
    return output;
}

// UTF-8 of the renderer, which holds characters of the Basic Multilingual Plane only (one to
// three bytes each), as UTF-16.
std::size_t ConvertToUtf16(const char* utf8, std::size_t n, wchar_t* out) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < n;) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        char32_t character = lead;
        std::size_t length = 1;
        if (lead >= 0xE0) {
            character = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xC0) {
            character = lead & 0x1F;
            length = 2;
        }
        for (std::size_t k = 1; k < length && i + k < n; ++k) {
            character = (character << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        out[units++] = static_cast<wchar_t>(character);
        i += length;
    }
    return units;
}

void WriteToScreen(HANDLE screen, const wchar_t* text, std::size_t n) {
    while (n > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(screen, text, static_cast<DWORD>(n), &written, nullptr) ||
            written == 0) {
            return;  // the console has gone: nothing more can be shown
        }
        text += written;
        n -= written;
    }
}

void DrawPending(Output& output) {
    if (output.pending_length > 0) {
        WriteToScreen(output.screen, output.pending, output.pending_length);
        output.pending_length = 0;
    }
}

// The console's bytes in the 80-column model, as UTF-16 for the screen.
void AddToScreen(Output& output, const char* bytes, std::size_t n) {
    if (output.screen == INVALID_HANDLE_VALUE) {
        return;
    }
    char rendered[kPiece * console_text::kRenderBound];
    while (n > 0) {
        const std::size_t piece = std::min(n, kPiece);
        const std::size_t length = console_text::RenderBytes(output.column, bytes, piece, rendered);
        if (kPendingUnits - output.pending_length < length) {
            DrawPending(output);
        }
        output.pending_length +=
            ConvertToUtf16(rendered, length, output.pending + output.pending_length);
        bytes += piece;
        n -= piece;
    }
}

// Writes the bytes to the stream with each line end as CR LF, as Windows text files have them,
// through a stack buffer in pieces.
void WriteWithCrLf(std::FILE* stream, const char* bytes, std::size_t n) {
    char text[2 * 1024];
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (length + 2 > sizeof text) {
            __real_fwrite(text, 1, length, stream);
            length = 0;
        }
        if (bytes[i] == '\n') {
            text[length++] = '\r';
        }
        text[length++] = bytes[i];
    }
    __real_fwrite(text, 1, length, stream);
}

// The log's rows, each line end as CR LF, as Windows text files have them.
void WriteLogRows(Output& output, const char* rows, std::size_t n) {
    if (output.stdout_failure_shown) {
        return;  // standard output takes nothing more after a failed write
    }
    WriteWithCrLf(stdout, rows, n);
}

// The rows the bytes finish, a client's marked; a label the row is owed goes before them.
void AddToLog(Output& output, const char* bytes, std::size_t n, bool client) {
    char rows[console_text::kLogRowBound + kPiece * console_text::kLogRenderBound];
    if (const char* label = output.log_label) {
        output.log_label = nullptr;
        AddToLog(output, label, std::strlen(label), false);
    }
    while (n > 0) {
        const std::size_t piece = std::min(n, kPiece);
        WriteLogRows(output, rows,
                     client ? console_text::RenderClientLogBytes(output.log_row, bytes, piece, rows)
                            : console_text::RenderLogBytes(output.log_row, bytes, piece, rows));
        bytes += piece;
        n -= piece;
    }
}

// On a console both channels move one cursor, so a line end written to the console also ends the
// row standard output was writing: the port field's digits, ended by a carriage return through
// stdout and the line end through the console, keep their own line in the log.
void EndLogRow(Output& output) {
    output.log_label = nullptr;  // a label only for the text of the row just ended
    char row[console_text::kLogRowBound];
    WriteLogRows(output, row, console_text::EndLogRow(output.log_row, row));
}

// The first failed write to standard output: one line on the console, on a row of its own, and
// nothing more to standard output. errno still holds the failure's number: between the C
// runtime's failed write and this check there are only Winsock and console calls, which leave
// errno alone.
void CheckStandardOutput(Output& output) {
    if (output.stdout_failure_shown || !std::ferror(stdout)) {
        return;
    }
    const int error = FailedWriteError();
    output.stdout_failure_shown = true;
    std::freopen("NUL", "w", stdout);
    char line[160];
    int length = 0;
    if (output.column.column != 0) {
        line[length++] = '\n';
    }
    const int formatted = FormatStandardOutputFailure(
        line + length, sizeof line - static_cast<std::size_t>(length), error);
    if (formatted > 0) {
        length += std::min(formatted, static_cast<int>(sizeof line) - length - 1);
    }
    AddToScreen(output, line, static_cast<std::size_t>(length));
    DrawPending(output);
}

// The screen drawn, standard output's buffer written to the log, a failed write shown.
void WriteOut(Output& output) {
    DrawPending(output);
    std::fflush(stdout);
    CheckStandardOutput(output);
}

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Code page 852 text on a console, as its glyphs, each row within the console's 80 columns: a line
// longer than that goes on in the next row, since the console's own wrapping, which the layer
// keeps off, would have it written over its row's start or last cell. The cursor's column starts
// where the layer's model has it. Returns whether the console took it all.
bool DrawCodePageText(HANDLE console, const char* text, std::size_t length) {
    Output& output = TheOutput();
    DrawPending(output);
    int column = output.column.column;
    wchar_t glyphs[256];
    std::size_t used = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i == length || used + 2 > sizeof glyphs / sizeof glyphs[0]) {
            DWORD written = 0;
            if (used > 0 &&
                !WriteConsoleW(console, glyphs, static_cast<DWORD>(used), &written, nullptr)) {
                return false;
            }
            used = 0;
            if (i == length) {
                break;
            }
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || byte == '\r') {
            column = 0;
        } else if (column++ == console_text::kConsoleColumns) {
            glyphs[used++] = L'\n';
            column = 1;
        }
        glyphs[used++] = byte < 0x80 ? static_cast<wchar_t>(byte)
                                     : static_cast<wchar_t>(console_text::kConsoleGlyphs[byte]);
    }
    return true;
}

// One character of UTF-8 text: its code in `character` (U+FFFD for a byte that starts none);
// returns the number of bytes it takes, at least 1.
std::size_t DecodeUtf8(const char* text, std::size_t length, char32_t& character) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t size = lead < 0x80                   ? 1
                             : lead >= 0xC2 && lead < 0xE0 ? 2
                             : lead >= 0xE0 && lead < 0xF0 ? 3
                             : lead >= 0xF0 && lead < 0xF5 ? 4
                                                           : 0;
    if (size == 0 || size > length) {
        character = 0xFFFD;
        return 1;
    }
    character = size == 1 ? lead : lead & (0x7F >> size);
    for (std::size_t k = 1; k < size; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0) != 0x80) {
            character = 0xFFFD;
            return 1;
        }
        character = character << 6 | (next & 0x3F);
    }
    return size;
}

// Standard output's text, a client's or the server's own: the same on the screen; in the log a
// client's rows are marked.
void ShowStandardOutputOf(const char* bytes, std::size_t n, bool client) {
    HoldOutput();
    Output& output = TheOutput();
    if (output.stdout_is_console) {
        AddToScreen(output, bytes, n);
    } else {
        AddToLog(output, bytes, n, client);
    }
}

}  // namespace

void StartOutput(HANDLE screen) {
    Output& output = TheOutput();
    if (output.started) {
        return;
    }
    output.started = true;
    const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    output.stdout_is_console = IsConsole(standard_output);
    output.screen = IsConsole(screen)          ? screen
                    : output.stdout_is_console ? standard_output
                                               : INVALID_HANDLE_VALUE;
    if (!output.stdout_is_console) {
        // The log's bytes are written as they are: its line ends are CR LF already.
        std::fflush(stdout);
        _setmode(_fileno(stdout), _O_BINARY);
    }
}

void ShowStandardOutput(const char* bytes, std::size_t n) {
    ShowStandardOutputOf(bytes, n, false);
}

void ShowClientText(const char* bytes, std::size_t n) {
    ShowStandardOutputOf(bytes, n, true);
}

int ShowFormatted(void (*show)(const char*, std::size_t), const char* format, va_list arguments) {
    char text[1024];
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (length < 0) {
        return length;
    }
    if (static_cast<std::size_t>(length) < sizeof text) {
        show(text, static_cast<std::size_t>(length));
        return length;
    }
    char* long_text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (long_text == nullptr) {
        return -1;
    }
    std::vsnprintf(long_text, static_cast<std::size_t>(length) + 1, format, arguments);
    show(long_text, static_cast<std::size_t>(length));
    std::free(long_text);
    return length;
}

void ShowOnConsole(const char* bytes, std::size_t n) {
    HoldOutput();
    Output& output = TheOutput();
    CheckStandardOutput(output);
    if (!output.stdout_is_console && std::find(bytes, bytes + n, '\n') != bytes + n) {
        EndLogRow(output);
    }
    AddToScreen(output, bytes, n);
}

void LabelLogRow(const char* label) {
    HoldOutput();
    Output& output = TheOutput();
    if (!output.stdout_is_console) {
        output.log_label = label;
    }
}

void DrawPendingText() {
    HoldOutput();
    DrawPending(TheOutput());
}

void WriteOutPending() {
    HoldOutput();
    WriteOut(TheOutput());
}

void WriteOutForExit() {
    Output& output = TheOutput();
    if (!output.stdout_is_console) {
        EndLogRow(output);
    }
    WriteOut(output);
}

void HoldOutput() {
    OutputLock& lock = TheOutput().lock;
    if (!lock.held) {
        EnterCriticalSection(&lock.section);
        lock.held = true;
    }
}

void LetOutputGo() {
    OutputLock& lock = TheOutput().lock;
    if (lock.held) {
        lock.held = false;
        LeaveCriticalSection(&lock.section);
    }
}

bool TakeOutputForEnd(DWORD wait_ms) {
    CRITICAL_SECTION& section = TheOutput().lock.section;
    constexpr DWORD kStepMs = 10;
    for (DWORD waited = 0; !TryEnterCriticalSection(&section); waited += kStepMs) {
        if (waited >= wait_ms) {
            return false;
        }
        Sleep(kStepMs);
    }
    return true;
}

void WriteCodePageTextTo(std::FILE* stream, const char* text, std::size_t length) {
    std::fflush(stream);
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (IsConsole(handle)) {
        if (!DrawCodePageText(handle, text, length)) {
            errno = EIO;
        }
        return;
    }
    // Written as they are: the line ends get their CR here, whatever mode the stream was in.
    _setmode(_fileno(stream), _O_BINARY);
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char utf8[console_text::kGlyphBound + 1];
        std::size_t n = 0;
        if (byte == '\n') {
            utf8[n++] = '\r';
            utf8[n++] = '\n';
        } else if (byte < 0x80) {
            utf8[n++] = static_cast<char>(byte);
        } else {
            n = console_text::WriteGlyph(byte, utf8);
        }
        __real_fwrite(utf8, 1, n, stream);
    }
}

void WriteUtf8TextTo(std::FILE* stream, const char* text, std::size_t length) {
    std::fflush(stream);
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (IsConsole(handle)) {
        char bytes[kPiece];
        std::size_t used = 0;
        for (std::size_t i = 0; i < length;) {
            char32_t character = 0;
            i += DecodeUtf8(text + i, length - i, character);
            const int byte = character < 0x80 ? static_cast<int>(character)
                                              : console_text::FindCodePageByte(character);
            bytes[used++] = static_cast<char>(byte < 0 ? console_text::kMissingCharacter : byte);
            if (used == sizeof bytes || i == length) {
                if (!DrawCodePageText(handle, bytes, used)) {
                    errno = EIO;
                    return;
                }
                used = 0;
            }
        }
        return;
    }
    _setmode(_fileno(stream), _O_BINARY);
    WriteWithCrLf(stream, text, length);
}

}  // namespace console_output
