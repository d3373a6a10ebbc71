// The console interface on a Linux terminal: the Windows console's names that
// platform/unix/wincon.h stands in for (GetStdHandle, SetConsoleTextAttribute, SetConsoleTitleA)
// and the interface's own calls (ConsolePrint, ReadKey, WriteCodePageText). Each starts the
// terminal at its first call and turns what it is asked into the terminal's terms: a colour
// attribute into its SGR sequence, a code page 852 title into UTF-8, ConsolePrint's text into
// the console channel of the pending output, a key read into key_reading.cpp's.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console_services.h"
#include "platform/unix/pending_output.h"
#include "platform/unix/terminal.h"

namespace {

using terminal::Terminal;
using terminal::TheTerminal;

HANDLE StandardOutputHandle() {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(STDOUT_FILENO + 1));
}

// Writes an SGR colour code (30 to 107) in decimal; returns the end of it.
char* WriteSgrCode(char* out, int code) {
    if (code >= 100) {
        *out++ = '1';
        code -= 100;
    }
    *out++ = static_cast<char>('0' + code / 10);
    *out++ = static_cast<char>('0' + code % 10);
    return out;
}

}  // namespace

namespace win {

HANDLE GetStdHandle(DWORD which) {
    terminal::StartTerminal();
    return which == STD_OUTPUT_HANDLE ? StandardOutputHandle() : nullptr;
}

BOOL SetConsoleTextAttribute(HANDLE console, WORD attribute) {
    Terminal& t = TheTerminal();
    terminal::StartTerminal();
    if (console != StandardOutputHandle() || !t.output.stdout_is_terminal) {
        return 0;
    }
    if (!t.output.shows_colour || (t.output.attribute == attribute && !t.handler.colour_dropped)) {
        return 1;
    }
    t.handler.colour_dropped = 0;
    // Console colour bits are blue 1, green 2, red 4; ANSI's are red 1, green 2, blue 4.
    static constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int foreground = attribute & 0xF;
    const int background = (attribute >> 4) & 0xF;
    // "ESC[0;F;Bm", written out by hand: the colour changes with every stamp and rule line.
    char* sequence = t.output.colour_sequence;
    std::memcpy(sequence, "\033[0;", 4);
    sequence = WriteSgrCode(sequence + 4, (foreground & 8 ? 90 : 30) + kAnsiColour[foreground & 7]);
    *sequence++ = ';';
    sequence = WriteSgrCode(sequence, (background & 8 ? 100 : 40) + kAnsiColour[background & 7]);
    *sequence++ = 'm';
    t.output.colour_length = static_cast<std::size_t>(sequence - t.output.colour_sequence);
    terminal::QueueText(t.output.screen, STDOUT_FILENO, t.output.colour_sequence,
                        t.output.colour_length);
    t.output.attribute = attribute;
    return 1;
}

BOOL SetConsoleTitleA(const char* title) {
    Terminal& t = TheTerminal();
    terminal::StartTerminal();
    if (t.output.console_fd < 0) {
        return 0;
    }
    if (!t.output.shows_title) {
        return 1;
    }
    // The title from before is pushed once, so that the last pop at exit brings it back. While
    // the terminal is not the program's (it was started in the background) the title waits: it
    // is pushed and set when the program takes the terminal, as after a stop.
    if (!t.output.title_pushed && !t.handler.given_back) {
        terminal::QueueText(t.output.screen, t.output.console_fd, "\033[22;0t", 7);
    }
    std::size_t length = 0;
    char* const sequence = t.output.title_sequence;
    std::memcpy(sequence, "\033]0;", 4);
    length += 4;
    // The title shows its glyphs only: a control byte in it could end the sequence early.
    for (std::size_t i = 0; title[i] != '\0' && i < terminal::kLongestTitle; ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        if (byte >= 0x20 && byte != 0x7F) {
            length += console_text::WriteGlyph(byte, sequence + length);
        }
    }
    sequence[length++] = '\a';
    t.output.title_length = length;
    t.output.title_pushed = true;
    if (!t.handler.given_back) {
        terminal::QueueText(t.output.screen, t.output.console_fd, sequence, length);
    }
    return 1;
}

}  // namespace win

// The text joins the console channel of the pending output. Standard output, when it is this
// terminal, has no buffer of its own and its text joins the same pending output, so the two
// channels keep their order without flushing.
int ConsolePrint(const char* format, ...) {
    Terminal& t = TheTerminal();
    terminal::StartTerminal();
    va_list arguments;
    va_start(arguments, format);
    if (format[0] == '%' && format[1] == 'c' && format[2] == '\0') {
        // One character, as rule lines are drawn: no need for the formatter.
        const char character = static_cast<char>(va_arg(arguments, int));
        va_end(arguments);
        terminal::ShowOnConsole(t, &character, 1);
        return 1;
    }
    char text[1024];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return length;
    }
    if (static_cast<std::size_t>(length) < sizeof text) {
        terminal::ShowOnConsole(t, text, static_cast<std::size_t>(length));
        return length;
    }
    char* long_text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (long_text == nullptr) {
        return -1;
    }
    va_start(arguments, format);
    std::vsnprintf(long_text, static_cast<std::size_t>(length) + 1, format, arguments);
    va_end(arguments);
    terminal::ShowOnConsole(t, long_text, static_cast<std::size_t>(length));
    std::free(long_text);
    return length;
}

void LabelLogRow(const char* label) {
    terminal::StartTerminal();
    terminal::LabelLogRow(TheTerminal(), label);
}

void BeforeWaiting() {
    terminal::FlushConsoleOutput();
}

// On Linux the wait itself holds the signals back again as it returns (platform/unix/waiting.h):
// nothing is left to do.
void AfterWaiting() {}

void QueueKeys(const char* keys) {
    Terminal& t = TheTerminal();
    while (keys[0] != '\0' && t.keys.given_count < sizeof t.keys.given_keys) {
        t.keys.given_keys[t.keys.given_count++] = *keys++;
    }
}

int ReadKey() {
    terminal::StartTerminal();
    return terminal::ReadTerminalKey(TheTerminal());
}

// The letters as the console would show them, in UTF-8; line ends, blanks and ASCII as they are.
void WriteUtf8Text(std::FILE* stream, const char* text, std::size_t length) {
    std::fwrite(text, 1, length, stream);
}

void WriteCodePageText(std::FILE* stream, const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            std::fputc(byte, stream);
        } else {
            char glyph[console_text::kGlyphBound + 1];
            std::fwrite(glyph, 1, console_text::WriteGlyph(byte, glyph), stream);
        }
    }
}
