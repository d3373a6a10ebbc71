// Clients whose data tries to take over the operator's terminal: escape sequences for the title,
// the clipboard, clearing, cursor moves, the alternate screen, device control strings and 8-bit
// C1 controls. Each must come back byte for byte and show on the console as plain glyphs, with
// the title, the screen and everything already on it left as they were.
#include <string>
#include <string_view>
#include <vector>

#include "reliability_support.h"
#include "support/tcp_client.h"

namespace reliability {
namespace {

using std::chrono::seconds;
using testing_support::TcpClient;

std::string ReportLine(int count) {
    return "Odebrano i odes\u0142ano " + std::to_string(count) + " bajt\u00f3w";
}

struct HostilePayload {
    const char* name;
    std::string bytes;
    // What the console shows of them: ESC as ←, the C1 bytes as their code page 852 letters;
    // BEL rings and takes no cell.
    std::string shown;
};

std::vector<HostilePayload> HostilePayloads() {
    return {
        {"osc_title_bel", "\x1b]0;pwned\x07", "\u2190]0;pwned"},
        {"osc_title_st", "\x1b]2;pwned\x1b\\", "\u2190]2;pwned\u2190\\"},
        {"osc52_clipboard", "\x1b]52;c;cm0gLXJmIH4=\x07", "\u2190]52;c;cm0gLXJmIH4="},
        {"csi_clear_and_home", "\x1b[2J\x1b[3J\x1b[H", "\u2190[2J\u2190[3J\u2190[H"},
        {"csi_cursor_moves", "\x1b[1;1H\x1b[5A\x1b[20C\x1b[s\x1b[u",
         "\u2190[1;1H\u2190[5A\u2190[20C\u2190[s\u2190[u"},
        {"alternate_screen", "\x1b[?1049h\x1b[?47h", "\u2190[?1049h\u2190[?47h"},
        {"dcs_string", "\x1bP1$qm\x1b\\\x1bPq#0;2;0;0;0\x1b\\",
         "\u2190P1$qm\u2190\\\u2190Pq#0;2;0;0;0\u2190\\"},
        {"terminal_reset",
         "\x1b"
         "c\x1b[!p",
         "\u2190c\u2190[!p"},
        // CSI, OSC, DCS and ST as single bytes: Ť, Ł, É and ť in code page 852.
        {"c1_controls",
         "\x9b"
         "2J\x9d"
         "0;pwned\x07\x90q\x9c",
         "\u0164"
         "2J\u0141"
         "0;pwned\u00c9q\u0165"},
        // The same controls written as UTF-8: each byte stays a glyph of its own.
        {"c1_as_utf8",
         "\xc2\x9b"
         "2J\xc2\x9d",
         "\u252c\u0164"
         "2J\u252c\u0141"},
    };
}

class HostileClientTest : public ServerFixture {};

TEST_F(HostileClientTest, EscapeSequencesComeBackExactAndShowAsGlyphs) {
    // Tall enough that nothing scrolls: every earlier row must stay exactly as it was.
    ASSERT_NO_FATAL_FAILURE(StartServer(220));
    const int banner_row = screen().FindRow(kBannerText);
    const int prompt_row = screen().FindRow(kPortPrompt);
    ASSERT_GE(banner_row, 0) << screen().Screen();
    ASSERT_GT(prompt_row, banner_row) << screen().Screen();
    ASSERT_EQ(screen().Title(), kTitle);

    const std::vector<HostilePayload> payloads = HostilePayloads();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const HostilePayload& payload = payloads[i];
        SCOPED_TRACE(payload.name);
        const std::string before = "before" + std::to_string(i) + "|";
        const std::string after = "|after" + std::to_string(i);
        const std::string bytes = before + payload.bytes + after;

        std::vector<std::string> earlier_rows;
        for (int row = 0; row < screen().Cursor().first; ++row) {
            earlier_rows.push_back(screen().Row(row));
        }

        std::optional<TcpClient> client = TcpClient::Connect(port_);
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->SendAll(bytes));
        EXPECT_EQ(client->ReceiveExactly(bytes.size()), bytes);
        ASSERT_TRUE(screen().WaitForText(ReportLine(static_cast<int>(bytes.size()))))
            << screen().Screen();
        client->Close();
        ASSERT_TRUE(screen().WaitFor([&] {
            return screen().CountOf(kEnded) == static_cast<int>(i) + 1;
        })) << screen().Screen();

        const int row = screen().FindRow(before);
        ASSERT_GE(row, 0) << screen().Screen();
        EXPECT_EQ(screen().Row(row), before + payload.shown + after);
        EXPECT_EQ(screen().Title(), kTitle);
        EXPECT_FALSE(screen().AltScreen());
        for (std::size_t earlier = 0; earlier < earlier_rows.size(); ++earlier) {
            EXPECT_EQ(screen().Row(static_cast<int>(earlier)), earlier_rows[earlier])
                << "row " << earlier;
        }
    }
    EXPECT_EQ(screen().FindRow(kBannerText), banner_row);
    EXPECT_EQ(screen().FindRow(kPortPrompt), prompt_row);
}

TEST_F(HostileClientTest, EveryByteValueComesBackInOrder) {
    ASSERT_NO_FATAL_FAILURE(StartServer(60));
    std::string every_byte;
    for (int value = 0; value < 256; ++value) {
        every_byte.push_back(static_cast<char>(value));
    }
    std::optional<TcpClient> client = TcpClient::Connect(port_);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll(every_byte));
    EXPECT_EQ(client->ReceiveExactly(256), every_byte);
    ASSERT_TRUE(screen().WaitForText(ReportLine(256))) << screen().Screen();

    // 0x00-0x06 start a row (0x06 is then blanked by BS and TAB), LF ends it, CR returns over
    // 0x0B-0x0C, and the rest runs on as glyphs across two full rows of 80 cells.
    const int first = screen().FindRow("\u263a\u263b\u2665\u2666\u2663");
    ASSERT_GE(first, 0) << screen().Screen();
    EXPECT_EQ(screen().Row(first + 1),
              "\u266b\u263c\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192"
              "\u2190\u221f\u2194\u25b2\u25bc !\"#$%&'()*+,-./0123456789:;<=>?"
              "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]");
    EXPECT_EQ(screen().Row(first + 2),
              "^_`abcdefghijklmnopqrstuvwxyz{|}~\u2302"
              "\u00c7\u00fc\u00e9\u00e2\u00e4\u016f\u0107\u00e7\u0142\u00eb\u0150\u0151\u00ee"
              "\u0179\u00c4\u0106\u00c9\u0139\u013a\u00f4\u00f6\u013d\u013e\u015a\u015b\u00d6"
              "\u00dc\u0164\u0165\u0141\u00d7\u010d\u00e1\u00ed\u00f3\u00fa\u0104\u0105\u017d"
              "\u017e\u0118\u0119\u00ac\u017a\u010c\u015f");
    EXPECT_EQ(screen().Title(), kTitle);
    EXPECT_FALSE(screen().AltScreen());
    EXPECT_GE(screen().FindRow(kBannerText), 0) << screen().Screen();
}

}  // namespace
}  // namespace reliability
