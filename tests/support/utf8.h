// UTF-8 of one code point, for what the support spells out of cells and code page bytes.
#ifndef SERWER_ECHO_TESTS_SUPPORT_UTF8_H_
#define SERWER_ECHO_TESTS_SUPPORT_UTF8_H_

#include <cstdint>
#include <string>

namespace testing_support {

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

}  // namespace testing_support

#endif  // SERWER_ECHO_TESTS_SUPPORT_UTF8_H_
