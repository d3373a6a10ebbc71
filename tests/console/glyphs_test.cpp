// The console's glyph table against the C library's own code page 852 converter.
#include "platform/common/glyphs.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "support/utf8.h"

namespace {

using testing_support::DecodeUtf8;

// Each test opens its own converter from code page 852 to UTF-8 and closes it afterwards, so no
// conversion state passes between tests.
class CodePage852Test : public ::testing::Test {
  protected:
    void SetUp() override {
        converter_ = iconv_open("UTF-8", "CP852");
        // iconv_open reports failure as -1, not as null. The fatal assertion in SetUp keeps the
        // test body from running, but TearDown still runs, hence the same check there.
        ASSERT_NE(converter_, reinterpret_cast<iconv_t>(-1))
            << "glibc has no CP852 converter (errno " << errno << ")";
    }
    void TearDown() override {
        if (converter_ != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(converter_);
        }
    }

    // The character glibc gives for one code page 852 byte.
    char32_t Convert(unsigned char byte) {
        char in[1] = {static_cast<char>(byte)};
        char out[8] = {};
        char* in_at = in;
        char* out_at = out;
        std::size_t in_left = 1;
        std::size_t out_left = sizeof out;
        // A call without input puts the converter back in its initial state, so a byte that failed
        // earlier cannot affect this one.
        iconv(converter_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(converter_, &in_at, &in_left, &out_at, &out_left) ==
            static_cast<std::size_t>(-1)) {
            ADD_FAILURE() << "iconv cannot convert byte " << int{byte};
            return 0;
        }
        // iconv has moved out_at past what it wrote, so the difference is the length of the UTF-8
        // text: 2 for a byte that gives U+0142.
        const auto decoded = DecodeUtf8(std::string(out, static_cast<std::size_t>(out_at - out)));
        if (!decoded || decoded->size() != 1) {
            ADD_FAILURE() << "byte " << int{byte} << " is not one character";
            return 0;
        }
        return decoded->front();
    }

    iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
};

TEST_F(CodePage852Test, UpperHalfMatchesGlibc) {
    // The counter is an int because an unsigned char would wrap from 0xFF to 0 and never reach
    // 0x100.
    for (int byte = 0x80; byte < 0x100; ++byte) {
        const char32_t expected = Convert(static_cast<unsigned char>(byte));
        EXPECT_EQ(
            static_cast<unsigned>(console_text::kConsoleGlyphs[static_cast<std::size_t>(byte)]),
            static_cast<unsigned>(expected))
            << "byte 0x" << std::hex << byte;
    }
}

TEST_F(CodePage852Test, PrintableAsciiIsItself) {
    // The range leaves out 0x00 to 0x1F and 0x7F, which the converter turns into control
    // characters, not glyphs.
    for (int byte = 0x20; byte < 0x7F; ++byte) {
        EXPECT_EQ(
            static_cast<unsigned>(console_text::kConsoleGlyphs[static_cast<std::size_t>(byte)]),
            static_cast<unsigned>(Convert(static_cast<unsigned char>(byte))));
    }
}

TEST(ConsoleGlyphsTest, TypedCharactersFindTheirCodePageByte) {
    // Every character of the upper half maps back to its own byte, so a key typed as UTF-8 gives
    // the byte the console would.
    for (int byte = 0x80; byte < 0x100; ++byte) {
        // This can hold only if no glyph stands twice in the upper half, since a lookup returns
        // one byte.
        EXPECT_EQ(console_text::FindCodePageByte(
                      console_text::kConsoleGlyphs[static_cast<std::size_t>(byte)]),
                  byte)
            << "byte 0x" << std::hex << byte;
    }
    EXPECT_EQ(console_text::FindCodePageByte(U'a'), 'a');
    // -1 lies outside 0 to 255, so it cannot be mistaken for a byte.
    EXPECT_EQ(console_text::FindCodePageByte(U'\u20AC'), -1);  // € is not in code page 852
    EXPECT_EQ(console_text::FindCodePageByte(U'\u00E0'), -1);  // à neither
}

}  // namespace
