// The key decoder: the bytes a terminal sends for a key, turned into Windows console key codes.
#include "platform/unix/keys.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "support/key_cases.h"

namespace {

using terminal::DecodedKey;
using terminal::DecodeKey;

// The length goes along with the pointer, so a NUL byte counts as input. Passing true for complete
// tells the decoder that no more bytes will come, so it must decide on what it has.
DecodedKey Decode(std::string_view bytes, bool complete) {
    return DecodeKey(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), complete);
}

// Only the first count entries of codes belong to the key.
std::vector<int> CodesOf(const DecodedKey& key) {
    return std::vector<int>(key.codes, key.codes + key.count);
}

struct KeyCase {
    const char* name;
    std::string_view bytes;
    std::vector<int> codes;
};

constexpr int E = 224;  // lead code of the arrow and navigation keys
constexpr int F = 0;    // lead code of the function keys

// An extended key gives a lead code and a second code, so Up is 224 then 72, while a plain key
// gives one code. F11 and F12 take the lead code 224, unlike F1 to F10. An unknown sequence is
// expected as 0, 255 and is consumed whole, so its tail does not turn into typed letters. A
// character without a code page byte gives '?'. The Ctrl+Space row states its length because a
// view made from "\0" alone would be empty.
const KeyCase kKeys[] = {
    {"Up", "\033[A", {E, 72}},
    {"Up, application mode", "\033OA", {E, 72}},
    {"Down", "\033[B", {E, 80}},
    {"Down, application mode", "\033OB", {E, 80}},
    {"Right", "\033[C", {E, 77}},
    {"Right, application mode", "\033OC", {E, 77}},
    {"Left", "\033[D", {E, 75}},
    {"Left, application mode", "\033OD", {E, 75}},
    {"Ctrl+Up", "\033[1;5A", {E, 72}},
    {"Home", "\033[H", {E, 71}},
    {"Home, application mode", "\033OH", {E, 71}},
    {"Home, Linux console", "\033[1~", {E, 71}},
    {"Home, rxvt", "\033[7~", {E, 71}},
    {"End", "\033[F", {E, 79}},
    {"End, application mode", "\033OF", {E, 79}},
    {"End, Linux console", "\033[4~", {E, 79}},
    {"End, rxvt", "\033[8~", {E, 79}},
    {"PgUp", "\033[5~", {E, 73}},
    {"PgDn", "\033[6~", {E, 81}},
    {"Ins", "\033[2~", {E, 82}},
    {"Del", "\033[3~", {E, 83}},
    {"F1", "\033OP", {F, 59}},
    {"F2", "\033OQ", {F, 60}},
    {"F3", "\033OR", {F, 61}},
    {"F4", "\033OS", {F, 62}},
    {"F1, Linux console", "\033[[A", {F, 59}},
    {"F2, Linux console", "\033[[B", {F, 60}},
    {"F3, Linux console", "\033[[C", {F, 61}},
    {"F4, Linux console", "\033[[D", {F, 62}},
    {"F5, Linux console", "\033[[E", {F, 63}},
    {"F1, vt220", "\033[11~", {F, 59}},
    {"F4, vt220", "\033[14~", {F, 62}},
    {"F5", "\033[15~", {F, 63}},
    {"F6", "\033[17~", {F, 64}},
    {"F7", "\033[18~", {F, 65}},
    {"F8", "\033[19~", {F, 66}},
    {"F9", "\033[20~", {F, 67}},
    {"F10", "\033[21~", {F, 68}},
    {"F11", "\033[23~", {E, 133}},
    {"F12", "\033[24~", {E, 134}},
    {"Ctrl+C", "\x03", {3}},
    {"Enter", "\r", {13}},
    {"Enter typed before the program took the terminal, turned to LF", "\n", {13}},
    {"Shift+Tab", "\033[Z", {9}},
    {"Ctrl+Space", std::string_view("\0", 1), {F, 3}},
    {"a key sequence the decoder does not know", "\033[99~", {F, 255}},
    {"a letter sequence the decoder does not know", "\033[1;2X", {F, 255}},
    {"a Linux console sequence the decoder does not know", "\033[[Z", {F, 255}},
    {"Backspace as DEL", "\x7F", {8}},
    {"Backspace as BS", "\x08", {8}},
    {"Tab", "\t", {9}},
    {"digit", "7", {'7'}},
    {"letter", "q", {'q'}},
    {"Alt with a letter is the letter", "\033x", {'x'}},
    {"small l with stroke", "\u0142", {0x88}},
    {"capital L with stroke", "\u0141", {0x9D}},
    {"small z with dot", "\u017C", {0xBE}},
    {"small o acute", "\u00F3", {0xA2}},
    {"no-break space", "\u00A0", {0xFF}},
    {"euro sign: not in the code page", "\u20AC", {'?'}},
    {"CJK character: not in the code page", "\u4E2D", {'?'}},
    {"emoji: not in the code page", "\U0001F600", {'?'}},
    {"C1 control typed as UTF-8", "\u009B", {'?'}},
    {"a byte that begins no UTF-8 character", "\xFF", {'?'}},
};

TEST(DecodeKeyTest, GivesTheConsoleCodesOfEachKey) {
    for (const KeyCase& c : kKeys) {
        // Whole sequences decode the same whether or not more bytes may come, and whatever
        // follows them.
        for (const bool complete : {false, true}) {
            // The text that follows shows whether the decoder reads too far: after "\033[A" an "x"
            // must stay unread, with 3 bytes consumed, and the start of another sequence must not
            // merge with the key.
            for (const std::string_view after : {"", "x", "\033[B"}) {
                const std::string bytes = std::string(c.bytes) + std::string(after);
                const DecodedKey key = Decode(bytes, complete);
                EXPECT_EQ(CodesOf(key), c.codes) << c.name << (complete ? "" : ", incomplete")
                                                 << " followed by " << after.size() << " bytes";
                EXPECT_EQ(key.consumed, c.bytes.size()) << c.name;
            }
        }
    }
}

// The table the Windows side is checked with too (under Wine, by the console's key events): every
// key a terminal can send gives the same codes on both sides.
TEST(DecodeKeyTest, GivesTheCodesTheWindowsSideGivesForTheSameKey) {
    for (const testing_support::KeyCase& c : testing_support::KeyCases()) {
        // Cases without terminal bytes have nothing to decode here.
        if (!c.terminal) {
            continue;
        }
        // As the key read takes them: whatever may still grow is decoded once no more bytes come.
        DecodedKey key = Decode(*c.terminal, false);
        // Nothing consumed means the bytes could still grow into a longer sequence. A lone "\033",
        // for example, consumes 0 on the first call and 1 on the second.
        if (key.consumed == 0) {
            key = Decode(*c.terminal, true);
        }
        EXPECT_EQ(CodesOf(key), c.codes) << c.name;
        EXPECT_EQ(key.consumed, c.terminal->size()) << c.name;
    }
}

TEST(DecodeKeyTest, LoneEscapeIsTheEscapeKeyOnceNoMoreBytesCome) {
    const DecodedKey key = Decode("\033", true);
    EXPECT_EQ(CodesOf(key), std::vector<int>{27});
    EXPECT_EQ(key.consumed, 1u);
}

// The second ESC settles the matter even though more bytes may come: the first one is a key by
// itself. Only 1 byte is consumed, which leaves "\033[A" to be decoded as Up by the next call.
TEST(DecodeKeyTest, EscapeBeforeAnotherSequenceIsTheEscapeKey) {
    const DecodedKey key = Decode("\033\033[A", false);
    EXPECT_EQ(CodesOf(key), std::vector<int>{27});
    EXPECT_EQ(key.consumed, 1u);
}

TEST(DecodeKeyTest, WaitsForTheRestOfAnUnfinishedSequence) {
    // Each entry stops short of something longer: "\033[1;5" may become Ctrl+Up, "\xC5" may begin
    // a two-byte letter and "\xE2\x82" lacks the last byte of the euro sign.
    const std::string_view prefixes[] = {
        "\033",    "\033[", "\033[1", "\033[1;", "\033[1;5", "\033[2",
        "\033[24", "\033O", "\033[[", "\xC5",    "\xE2\x82", "\xF0\x9F\x98",
    };
    for (const std::string_view prefix : prefixes) {
        EXPECT_EQ(Decode(prefix, false).consumed, 0u) << "prefix of " << prefix.size() << " bytes";
        // Once the wait is given up, the decoder may take just part of the prefix. What it leaves
        // is input for the next call, so progress of at least one byte is required, not the full
        // length.
        const DecodedKey given_up = Decode(prefix, true);
        EXPECT_GE(given_up.consumed, 1u) << "prefix of " << prefix.size() << " bytes";
        EXPECT_LE(given_up.consumed, prefix.size());
    }
}

TEST(DecodeKeyTest, AlwaysMovesOnOnceNoMoreBytesCome) {
    // Any two bytes, and every prefix of the key table: a complete read never stalls on a byte,
    // never takes more than it was given, and gives a key for what it takes.
    for (int first = 0; first < 256; ++first) {
        // A second value of -1 stands for input of one byte, so the loops try 256 single bytes and
        // 65536 pairs. The cast turns -1 into 255, but n is 1 then and keeps that byte out of the
        // input.
        for (int second = -1; second < 256; ++second) {
            unsigned char bytes[2] = {static_cast<unsigned char>(first),
                                      static_cast<unsigned char>(second)};
            const std::size_t n = second < 0 ? 1 : 2;
            const DecodedKey key = DecodeKey(bytes, n, true);
            // A result of 0 here would make a caller that loops over its buffer spin forever on
            // the same byte.
            ASSERT_GE(key.consumed, 1u) << first << " " << second;
            ASSERT_LE(key.consumed, n) << first << " " << second;
            ASSERT_GE(key.count, 1) << "every key press gives a key: " << first << " " << second;
            // This bound has to be checked before the loop below uses count to index codes.
            ASSERT_LE(key.count, 2);
            for (int i = 0; i < key.count; ++i) {
                ASSERT_GE(key.codes[i], 0);
                ASSERT_LE(key.codes[i], 255);
            }
        }
    }
    for (const KeyCase& c : kKeys) {
        // The last round takes the whole sequence, the earlier ones cut it after each byte, so
        // cuts inside longer sequences and multi-byte characters are covered, which the pairs
        // above cannot reach.
        for (std::size_t n = 1; n <= c.bytes.size(); ++n) {
            const DecodedKey key = Decode(c.bytes.substr(0, n), true);
            EXPECT_GE(key.consumed, 1u) << c.name << ", first " << n << " bytes";
            EXPECT_LE(key.consumed, n) << c.name;
            EXPECT_GE(key.count, 1) << c.name << ", first " << n << " bytes";
        }
    }
}

// Empty input is the exception to the rule that a complete read consumes at least one byte, so a
// caller has to stop when its buffer is empty and not wait for progress.
TEST(DecodeKeyTest, NothingGivesNothing) {
    const DecodedKey key = Decode("", true);
    EXPECT_EQ(key.consumed, 0u);
    EXPECT_EQ(key.count, 0);
}

}  // namespace
