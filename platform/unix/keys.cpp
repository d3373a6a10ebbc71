// The key decoder: a terminal's key sequences to the console's key codes.
#include "platform/unix/keys.h"

#include "platform/common/glyphs.h"

namespace terminal {
namespace {

constexpr int kEscape = 27;
constexpr int kEnter = 13;
constexpr int kTab = 9;
// A sequence longer than this is not one the decoder knows; it is taken whole.
constexpr std::size_t kLongestSequence = 32;

DecodedKey Key(std::size_t consumed, int code) {
    return {consumed, 1, {code, 0}};
}

DecodedKey ExtendedKey(std::size_t consumed, key_codes::ExtendedKey key) {
    return {consumed, 2, {key.lead, key.code}};
}

// Nothing yet: the bytes may begin a longer sequence.
DecodedKey NoKeyYet() {
    return {0, 0, {0, 0}};
}

DecodedKey UnknownKey(std::size_t consumed) {
    return ExtendedKey(consumed, key_codes::kUnknownKey);
}

DecodedKey MissingCharacter(std::size_t consumed) {
    return Key(consumed, console_text::kMissingCharacter);
}

// Arrows and the navigation block by their final letter: ESC [ x, ESC O x.
DecodedKey DecodeLetterKey(std::size_t consumed, unsigned char letter) {
    switch (letter) {
        case 'A':
            return ExtendedKey(consumed, key_codes::kUp);
        case 'B':
            return ExtendedKey(consumed, key_codes::kDown);
        case 'C':
            return ExtendedKey(consumed, key_codes::kRight);
        case 'D':
            return ExtendedKey(consumed, key_codes::kLeft);
        case 'H':
            return ExtendedKey(consumed, key_codes::kHome);
        case 'F':
            return ExtendedKey(consumed, key_codes::kEnd);
        case 'P':
            return ExtendedKey(consumed, key_codes::kFunctionKeys[0]);
        case 'Q':
            return ExtendedKey(consumed, key_codes::kFunctionKeys[1]);
        case 'R':
            return ExtendedKey(consumed, key_codes::kFunctionKeys[2]);
        case 'S':
            return ExtendedKey(consumed, key_codes::kFunctionKeys[3]);
        case 'Z':
            return Key(consumed, kTab);  // Shift+Tab: the console gives its Tab character
        default:
            return UnknownKey(consumed);
    }
}

// ESC [ number ~ : the navigation block and the function keys.
DecodedKey DecodeTildeKey(std::size_t consumed, int number) {
    switch (number) {
        case 1:
        case 7:
            return ExtendedKey(consumed, key_codes::kHome);
        case 2:
            return ExtendedKey(consumed, key_codes::kInsert);
        case 3:
            return ExtendedKey(consumed, key_codes::kDelete);
        case 4:
        case 8:
            return ExtendedKey(consumed, key_codes::kEnd);
        case 5:
            return ExtendedKey(consumed, key_codes::kPageUp);
        case 6:
            return ExtendedKey(consumed, key_codes::kPageDown);
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return ExtendedKey(consumed, key_codes::kFunctionKeys[number - 11]);
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            return ExtendedKey(consumed, key_codes::kFunctionKeys[5 + number - 17]);
        case 23:
            return ExtendedKey(consumed, key_codes::kFunctionKeys[10]);
        case 24:
            return ExtendedKey(consumed, key_codes::kFunctionKeys[11]);
        default:
            return UnknownKey(consumed);
    }
}

// ESC [ parameters final. The first parameter picks the key; modifiers after ';' are ignored.
DecodedKey DecodeControlSequence(const unsigned char* in, std::size_t n, bool complete) {
    // ESC [ [ A-E: the Linux console's F1-F5.
    if (n >= 3 && in[2] == '[') {
        if (n == 3) {
            return complete ? Key(1, kEscape) : NoKeyYet();
        }
        if (in[3] >= 'A' && in[3] <= 'E') {
            return ExtendedKey(4, key_codes::kFunctionKeys[in[3] - 'A']);
        }
        return UnknownKey(4);
    }
    int number = 0;
    bool first_parameter = true;
    std::size_t i = 2;
    for (; i < n && in[i] >= 0x20 && in[i] <= 0x3F; ++i) {
        if (in[i] == ';') {
            first_parameter = false;
        } else if (first_parameter && in[i] >= '0' && in[i] <= '9' && number < 1000) {
            number = number * 10 + (in[i] - '0');
        }
    }
    if (i == n) {
        if (!complete && n < kLongestSequence) {
            return NoKeyYet();
        }
        return n < kLongestSequence ? Key(1, kEscape) : UnknownKey(n);
    }
    const unsigned char final_byte = in[i];
    if (final_byte < 0x40 || final_byte > 0x7E) {
        return UnknownKey(i);  // broken off by a byte that cannot end it
    }
    return final_byte == '~' ? DecodeTildeKey(i + 1, number) : DecodeLetterKey(i + 1, final_byte);
}

DecodedKey DecodeEscape(const unsigned char* in, std::size_t n, bool complete) {
    if (n == 1) {
        return complete ? Key(1, kEscape) : NoKeyYet();
    }
    if (in[1] == '[') {
        return DecodeControlSequence(in, n, complete);
    }
    if (in[1] == 'O') {
        if (n == 2) {
            return complete ? Key(1, kEscape) : NoKeyYet();
        }
        return DecodeLetterKey(3, in[2]);
    }
    if (in[1] >= 0x20 && in[1] < 0x7F) {
        return Key(2, in[1]);  // Alt with a key: the key itself, as on the console
    }
    return Key(1, kEscape);
}

// One UTF-8 character: its code page 852 byte, or '?' when the code page lacks it or the bytes
// are no character at all.
DecodedKey DecodeUtf8(const unsigned char* in, std::size_t n, bool complete) {
    const unsigned char lead = in[0];
    std::size_t length = 0;
    char32_t character = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        character = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        character = lead & 0x07;
    } else {
        return MissingCharacter(1);
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i == n) {
            return complete ? MissingCharacter(i) : NoKeyYet();
        }
        if ((in[i] & 0xC0) != 0x80) {
            return MissingCharacter(i);
        }
        character = (character << 6) | (in[i] & 0x3F);
    }
    const int byte = console_text::FindCodePageByte(character);
    return byte < 0 ? MissingCharacter(length) : Key(length, byte);
}

}  // namespace

DecodedKey DecodeKey(const unsigned char* in, std::size_t n, bool complete) {
    if (n == 0) {
        return NoKeyYet();
    }
    const unsigned char byte = in[0];
    switch (byte) {
        case 0x1B:
            return DecodeEscape(in, n, complete);
        case 0x7F:
            return Key(1, 8);
        case 0x00:
            return ExtendedKey(1, key_codes::kCtrlSpace);  // Ctrl+Space: no character
        case '\n':
            // Enter typed before the program took the terminal, while it still turned CR to LF.
            return Key(1, kEnter);
        default:
            break;
    }
    if (byte >= 0x80) {
        return DecodeUtf8(in, n, complete);
    }
    return Key(1, byte);
}

}  // namespace terminal
