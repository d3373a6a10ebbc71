// Clients whose data tries to take over the operator's terminal: escape sequences for the title,
// the clipboard, clearing, cursor moves, the alternate screen, device control strings and 8-bit
// C1 controls. Each must come back byte for byte and show on the console as plain glyphs, with
// the title, the screen and everything already on it left as they were; with standard output
// redirected, the log must get the same rows as plain UTF-8 lines that no terminal can act on.
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "support/tcp_client.h"

namespace reliability {
namespace {

using std::chrono::seconds;
using testing_support::TcpClient;
using testing_support::TerminalSession;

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

// Two full rows that the 256 byte values in order show on the console: 0x00-0x06 start a row
// (0x06 is then blanked by BS and TAB), LF ends it, CR returns over 0x0B-0x0C, and the rest runs
// on as glyphs across two full rows of 80 cells.
const std::string kEveryByteRows[2] = {
    "\u266b\u263c\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192"
    "\u2190\u221f\u2194\u25b2\u25bc !\"#$%&'()*+,-./0123456789:;<=>?"
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]",
    "^_`abcdefghijklmnopqrstuvwxyz{|}~\u2302"
    "\u00c7\u00fc\u00e9\u00e2\u00e4\u016f\u0107\u00e7\u0142\u00eb\u0150\u0151\u00ee"
    "\u0179\u00c4\u0106\u00c9\u0139\u013a\u00f4\u00f6\u013d\u013e\u015a\u015b\u00d6"
    "\u00dc\u0164\u0165\u0141\u00d7\u010d\u00e1\u00ed\u00f3\u00fa\u0104\u0105\u017d"
    "\u017e\u0118\u0119\u00ac\u017a\u010c\u015f",
};

class HostileClientTest : public ServerTest {};

TEST_F(HostileClientTest, EscapeSequencesComeBackExactAndShowAsGlyphs) {
    // Tall enough that nothing scrolls: every earlier row must stay exactly as it was.
    ASSERT_NO_FATAL_FAILURE(StartListening(ScreenOf(220)));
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
    ASSERT_NO_FATAL_FAILURE(StartListening(ScreenOf(60)));
    const std::string every_byte = EveryByteValue();
    std::optional<TcpClient> client = TcpClient::Connect(port_);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll(every_byte));
    EXPECT_EQ(client->ReceiveExactly(256), every_byte);
    ASSERT_TRUE(screen().WaitForText(ReportLine(256))) << screen().Screen();

    const int first = screen().FindRow("\u263a\u263b\u2665\u2666\u2663");
    ASSERT_GE(first, 0) << screen().Screen();
    EXPECT_EQ(screen().Row(first + 1), kEveryByteRows[0]);
    EXPECT_EQ(screen().Row(first + 2), kEveryByteRows[1]);
    EXPECT_EQ(screen().Title(), kTitle);
    EXPECT_FALSE(screen().AltScreen());
    EXPECT_GE(screen().FindRow(kBannerText), 0) << screen().Screen();
}

// Splits a log into its lines; the last line must end with LF like every other.
std::vector<std::string> LinesOf(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, log.size()) << "the log ends inside a line";
    return lines;
}

// The number of characters of a line that is valid UTF-8 with no control character but TAB (no
// C0 control, no ESC, no DEL, no C1 control); -1 when it is not.
int PlainCharacters(std::string_view line) {
    int characters = 0;
    for (std::size_t i = 0; i < line.size(); ++characters) {
        const auto lead = static_cast<unsigned char>(line[i]);
        std::size_t length = 1;
        char32_t character = lead;
        char32_t smallest = 0;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, character = lead & 0x07, smallest = 0x10000;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, character = lead & 0x0F, smallest = 0x800;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, character = lead & 0x1F, smallest = 0x80;
        } else if (lead >= 0x80) {
            return -1;
        }
        if (i + length > line.size()) {
            return -1;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(line[i + k]);
            if ((next & 0xC0) != 0x80) {
                return -1;
            }
            character = (character << 6) | (next & 0x3F);
        }
        const bool control =
            (character < 0x20 && character != '\t') || (character >= 0x7F && character <= 0x9F);
        if (character < smallest || control || (character >= 0xD800 && character <= 0xDFFF)) {
            return -1;
        }
        i += length;
    }
    return characters;
}

bool HasLine(const std::vector<std::string>& lines, std::string_view wanted) {
    for (const std::string& line : lines) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

// Every line of a log is one console row of at most 80 characters, of plain UTF-8; a client's row
// has its mark before them.
void ExpectRowsOf80Columns(const std::vector<std::string>& lines) {
    const int mark = static_cast<int>(ClientLogRow("").size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int characters = PlainCharacters(lines[i]);
        EXPECT_GE(characters, 0) << "line " << i << ": " << testing::PrintToString(lines[i]);
        EXPECT_LE(characters - (IsClientLogRow(lines[i]) ? mark : 0), 80)
            << "line " << i << ": " << lines[i];
    }
}

TEST(RedirectedLogTest, HostileBytesBecomePlainUtf8RowsOfTheConsole) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const std::string log_path = folder.File("log");
    // As `serwer-echo > log` in a shell.
    TerminalSession session({"/bin/sh", "-c", "exec \"$0\" > \"$1\"", ProgramPath(), log_path});
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");

    std::vector<HostilePayload> payloads = HostilePayloads();
    payloads.push_back({"every_byte_value", EveryByteValue(), ""});
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(payloads[i].name);
        const std::string bytes =
            "before" + std::to_string(i) + "|" + payloads[i].bytes + "|after" + std::to_string(i);
        std::optional<TcpClient> client = TcpClient::Connect(port);  // waits for the listen
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->SendAll(bytes));
        EXPECT_EQ(client->ReceiveExactly(bytes.size()), bytes);
        client->Close();
    }
    // Whatever the server has finished is in the log before it waits for the next client.
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    for (int step = 0; step < 1000 && std::chrono::steady_clock::now() < deadline; ++step) {
        log = ReadWholeFile(log_path);
        if (CountIn(log, kEnded) == static_cast<int>(payloads.size())) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(CountIn(log, kEnded), static_cast<int>(payloads.size())) << log;
    // Standard output is not the terminal: whatever else writes to it gets its LF as CR LF.
    EXPECT_NE(session.SlaveMode().c_oflag & OPOST, 0U);
    session.Signal(SIGTERM);
    EXPECT_EQ(session.WaitForExit(seconds(10)), 128 + SIGTERM);
    EXPECT_EQ(session.FindRow("before0"), -1) << "the log's text is not on the screen";

    log = ReadWholeFile(log_path);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    const std::vector<std::string> lines = LinesOf(log);
    ExpectRowsOf80Columns(lines);
    // The rows the console shows: the port typed on its own row, after its label, each
    // payload's glyphs, the byte values' full rows, each a client's row, the dotted separator as a
    // row of 80, the stamps' marker.
    EXPECT_TRUE(HasLine(lines, LogPortRow(std::to_string(port)))) << log;
    for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
        const std::string shown =
            "before" + std::to_string(i) + "|" + payloads[i].shown + "|after" + std::to_string(i);
        EXPECT_TRUE(HasLine(lines, ClientLogRow(shown))) << shown << "\n" << log;
    }
    EXPECT_TRUE(HasLine(lines, ClientLogRow(kEveryByteRows[0]))) << log;
    EXPECT_TRUE(HasLine(lines, ClientLogRow(kEveryByteRows[1]))) << log;
    EXPECT_TRUE(HasLine(lines, std::string(80, '.'))) << log;
    EXPECT_TRUE(HasLine(lines, std::string(16, ' ') + std::string(kWaiting))) << log;
    // A status row: the stamp, its two », and the message at column 16 (18 bytes, » taking two).
    bool status_row = false;
    for (const std::string& line : lines) {
        status_row = status_row || (line.find("\u00bb\u00bb ") != std::string::npos &&
                                    line.find(kLoaded) == 18 && line.size() == 18 + kLoaded.size());
    }
    EXPECT_TRUE(status_row) << log;
}

// A chunk of the largest size one exchange takes, with TABs, Backspaces and carriage returns
// among letters, digits and code page 852 letters, from a fixed seed.
std::string DenseChunk(std::size_t size) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789\xA5\x88\xA9\xBE";
    std::string chunk;
    std::uint32_t state = 20040517;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525U + 1013904223U;
        const std::uint32_t pick = state >> 16;
        if (pick % 97 == 0) {
            chunk += '\r';
        } else if (pick % 9 == 0) {
            chunk += '\t';
        } else if (pick % 7 == 0) {
            chunk += '\b';
        } else {
            chunk += kLetters[(pick / 97) % 40];
        }
    }
    return chunk;
}

std::string WithoutTrailingBlanks(std::string row) {
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

// The rows of each exchange's chunk: from the row after the listening message's (and after the
// rule below it, on the screen) to the dotted separator's, trailing blanks left out.
std::vector<std::vector<std::string>> ChunkRows(const std::vector<std::string>& rows, bool ruled) {
    std::vector<std::vector<std::string>> chunks;
    const std::string dots(80, '.');
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].find(kListening) == std::string::npos) {
            continue;
        }
        std::vector<std::string> chunk;
        std::size_t row = i + (ruled ? 2 : 1);
        for (; row < rows.size() && rows[row] != dots; ++row) {
            chunk.push_back(WithoutTrailingBlanks(rows[row]));
        }
        if (row < rows.size()) {
            chunks.push_back(chunk);
        }
        i = row;
    }
    return chunks;
}

// Letters and digits over and over, so that a shifted or lost byte shows.
std::string PatternChunk(std::size_t size) {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string chunk;
    for (std::size_t i = 0; i < size; ++i) {
        chunk += kAlphabet[i % (sizeof kAlphabet - 1)];
    }
    return chunk;
}

// Chunks of the largest size one exchange takes, one of letters and one dense with TABs,
// Backspaces and carriage returns, go to the log as the rows the console shows them: whole, and
// in the order of their exchanges.
TEST(RedirectedLogTest, LargeChunksGoToTheLogAsTheRowsTheConsoleShows) {
    const std::string chunks[] = {PatternChunk(4095), DenseChunk(4095)};
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const std::string log_path = folder.File("log");
    testing_support::LaunchOptions tall;
    tall.rows = 200;
    TerminalSession logged({"/bin/sh", "-c", "exec \"$0\" > \"$1\"", ProgramPath(), log_path},
                           tall);
    TerminalSession shown({ProgramPath()}, tall);
    for (TerminalSession* session : {&logged, &shown}) {
        ASSERT_TRUE(session->WaitForText(kPortPrompt)) << session->Screen();
        const int port = testing_support::FreeTcpPort();
        session->Type(std::to_string(port) + "\r");
        std::optional<TcpClient> client = TcpClient::Connect(port);  // waits for the listen
        ASSERT_TRUE(client.has_value());
        for (const std::string& chunk : chunks) {
            ASSERT_TRUE(client->SendAll(chunk));
            std::optional<std::string> back;
            ASSERT_TRUE(session->WaitFor([&] {
                back = client->ReceiveExactly(chunk.size(), std::chrono::milliseconds(10));
                return back.has_value();
            }));
            EXPECT_EQ(*back, chunk);
            // The next chunk is an exchange of its own once the next exchange has begun.
            const int exchanges = static_cast<int>(&chunk - chunks) + 2;
            ASSERT_TRUE(session->WaitFor([&] {
                return CountIn(session == &shown ? session->RawOutput() : ReadWholeFile(log_path),
                               kListening) >= exchanges;
            })) << ReadWholeFile(log_path);
        }
        client->Close();
    }
    // Whatever the server has finished is in the log before it waits for the next client.
    std::string log;
    ASSERT_TRUE(logged.WaitFor([&] {
        log = ReadWholeFile(log_path);
        return CountIn(log, kEnded) == 1;
    })) << log;
    ASSERT_TRUE(shown.WaitForText(kEnded)) << shown.Screen();

    const std::vector<std::string> lines = LinesOf(log);
    ExpectRowsOf80Columns(lines);
    std::vector<std::string> screen_rows;
    for (int row = 0; row < shown.rows(); ++row) {
        screen_rows.push_back(shown.Row(row));
    }
    const std::vector<std::vector<std::string>> on_screen = ChunkRows(screen_rows, true);
    std::vector<std::vector<std::string>> in_log = ChunkRows(lines, false);
    // In the log each row of a chunk is a client's, marked; the mark stands outside the row.
    for (std::size_t chunk = 0; chunk < in_log.size(); ++chunk) {
        for (std::string& row : in_log[chunk]) {
            EXPECT_TRUE(IsClientLogRow(row) || chunk == 2) << "chunk " << chunk << ": " << row;
            if (IsClientLogRow(row)) {
                row = WithoutTrailingBlanks(row.substr(ClientLogRow("").size()));
            }
        }
    }
    // The two chunks, then the empty exchange that the client's close ends.
    ASSERT_EQ(on_screen.size(), 3U) << shown.Screen();
    EXPECT_EQ(on_screen[2], std::vector<std::string>{""}) << shown.Screen();
    EXPECT_EQ(in_log, on_screen) << log;
    EXPECT_EQ(CountIn(log, std::string(80, '.') + "\n"), 3) << log;
    const std::size_t first_report = log.find(ReportLine(4095) + "\n");
    const std::size_t second_report = log.find(ReportLine(4095) + "\n", first_report + 1);
    ASSERT_NE(first_report, std::string::npos) << log;
    ASSERT_NE(second_report, std::string::npos) << log;
    EXPECT_LT(first_report, second_report) << log;

    logged.Signal(SIGTERM);
    shown.Signal(SIGTERM);
    EXPECT_EQ(logged.WaitForExit(seconds(10)), 128 + SIGTERM);
    EXPECT_EQ(shown.WaitForExit(seconds(10)), 128 + SIGTERM);
}

TEST(RedirectedLogTest, PipedThroughATeeTheScreenKeepsItsRows) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const std::string status_path = folder.File("status");
    testing_support::LaunchOptions options;
    options.rows = 40;
    // As `serwer-echo | tee log` in a shell: the pipe's reader writes the rows to the terminal.
    // The shell outlives Ctrl+C (its trap is a handler, which its children do not inherit) and
    // writes down the server's own status, not that of the pipe's last program.
    TerminalSession session(
        {"/bin/bash", "-c", "trap : INT; \"$0\" | cat; echo \"${PIPESTATUS[0]}\" > \"$1\"",
         ProgramPath(), status_path},
        options);
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");
    ASSERT_TRUE(session.WaitForText(kWaiting)) << session.Screen();

    // LF alone from the pipe starts the next row at its first column, as the shell expects.
    const int waiting = session.FindRow(kWaiting);
    EXPECT_EQ(session.Row(waiting), std::string(16, ' ') + std::string(kWaiting))
        << session.Screen();
    const std::string created = session.Row(waiting - 1);
    ASSERT_FALSE(created.empty()) << session.Screen();
    EXPECT_TRUE(created[0] >= '0' && created[0] <= '9') << session.Screen();
    EXPECT_NE(created.find("Gniazdo utworzone [socket #"), std::string::npos) << session.Screen();
    // The port's own row, with its label; the pipe's reader may write it before the terminal has
    // its line end after the prompt, and then it follows the prompt.
    const std::string port_row = session.Row(waiting - 2);
    const std::string port_text = LogPortRow(std::to_string(port));
    EXPECT_TRUE(port_row == port_text ||
                port_row == std::string(16, ' ') + std::string(kPortPrompt) + " " + port_text)
        << session.Screen();

    session.Type("\x03");
    EXPECT_EQ(session.WaitForExit(seconds(10)), 0);
    EXPECT_EQ(ReadWholeFile(status_path), std::to_string(128 + SIGINT) + "\n");
}

}  // namespace
}  // namespace reliability
