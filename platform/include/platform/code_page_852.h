// The letters and signs of code page 852 that the program's texts use, by name: every text of the
// program is in code page 852, and no literal holds these bytes itself; they go in through "%c".
#pragma once

namespace glyph {
constexpr int kSmallCAcute = 0x86;     // ć
constexpr int kSmallLStroke = 0x88;    // ł
constexpr int kSmallSAcute = 0x98;     // ś
constexpr int kCapitalLStroke = 0x9D;  // Ł
constexpr int kSmallOAcute = 0xA2;     // ó
constexpr int kSmallAOgonek = 0xA5;    // ą
constexpr int kSmallEOgonek = 0xA9;    // ę
constexpr int kSmallZAcute = 0xAB;     // ź
constexpr int kGuillemet = 0xAF;       // », the status-line marker
constexpr int kShade = 0xB1;           // ▒, the banner's block cells
constexpr int kSmallZDot = 0xBE;       // ż
constexpr int kRule = 0xC4;            // ─
constexpr int kSmallNAcute = 0xE4;     // ń
}  // namespace glyph
