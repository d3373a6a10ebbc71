// What each byte of code page 852 looks like on a Windows console, as Unicode.
#pragma once

#include <array>
#include <cstdint>

namespace console_text {

// The console glyph of every byte: control bytes as the console's own symbols (0x00 as a blank,
// 0x1B as a left arrow), 0x20-0x7E as ASCII, 0x80-0xFF as code page 852. BS, TAB, LF, CR and
// BEL act on the console instead; their entries are only for keys typed.
extern const std::array<char32_t, 256> kConsoleGlyphs;

// What a character the code page lacks reads as when typed, as on the console.
constexpr int kMissingCharacter = '?';

// The code page 852 byte for a Unicode character typed on the keyboard, or -1 when the code page
// has no such character.
int FindCodePageByte(char32_t character);

}  // namespace console_text
