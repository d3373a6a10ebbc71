// UTF-8 for the tests: one character read at a time, a whole text decoded strictly, a code
// point spelled out, and which characters may reach a terminal from rendered console text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// One character of UTF-8 text, read where it starts.
struct Utf8Character {
    enum Kind { kWhole, kCutByEnd, kInvalid };
    Kind kind = kInvalid;
    std::size_t length = 0;  // bytes, for a whole character
    char32_t code_point = 0;
};

// The character at text[at]: whole when strictly valid (no overlong form, no surrogate, nothing
// past U+10FFFF); cut by the end when the text ends before its last byte, with every byte so far
// in place.
inline Utf8Character ReadUtf8Character(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        return {Utf8Character::kWhole, 1, lead};
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) {
            return {Utf8Character::kCutByEnd, 0, 0};
        }
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return {};
        }
        c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return {};
    }
    return {Utf8Character::kWhole, length, c};
}

// The code points of strictly valid UTF-8, or nothing.
inline std::optional<std::vector<char32_t>> DecodeUtf8(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Character character = ReadUtf8Character(text, i);
        if (character.kind != Utf8Character::kWhole) {
            return std::nullopt;
        }
        out.push_back(character.code_point);
        i += character.length;
    }
    return out;
}

// Appends the code point's UTF-8; U+FFFD for one beyond Unicode.
inline void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += "\xEF\xBF\xBD";  // U+FFFD
    }
}

// Whether a code point may reach the terminal from rendered console text: a printable character,
// or one of the four controls the console acts on (BEL, BS, LF as CR LF, CR). Never ESC, DEL, a C1
// control or a tab (tabs are filled with blanks).
inline bool IsSafeOnTerminal(char32_t c) {
    if (c == '\a' || c == '\b' || c == '\r' || c == '\n') {
        return true;
    }
    return c >= 0x20 && !(c >= 0x7F && c <= 0x9F);
}

}  // namespace testing_support
