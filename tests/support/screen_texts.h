// What the program writes for its operator, once: its texts as code page 852 bytes, and the ways a
// screen spells them (the Linux terminal and Wine's console both show them as UTF-8, the latter
// differently for what the C runtime writes). The Linux screen's UTF-8 of each text is derived
// from the program's own glyph table.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The texts as the program writes them, in octal escapes so that no letter after one is read as
// part of it: ł \210 (0x88), ę \251 (0xA9), ą \245 (0xA5), ń \344 (0xE4), ó \242 (0xA2), ś \230
// (0x98), ć \206 (0x86), Ł \235 (0x9D).
namespace cp852 {

inline constexpr std::string_view kTitle = "Serwer ECHO  ::  Quellmar";
inline constexpr std::string_view kBannerText = "SERWER US\235UGI ECHO";
inline constexpr std::string_view kSingleThreaded = "jednow\245tkowy";
inline constexpr std::string_view kLoaded = "Biblioteka Winsock za\210adowana!";
inline constexpr std::string_view kPortPrompt = "Podaj numer portu:";
inline constexpr std::string_view kWaiting = "Rozpocz\251to oczekiwanie na po\210\245czenie...";
inline constexpr std::string_view kListening = "Rozpocz\251to nas\210uchiwanie...";
inline constexpr std::string_view kAccepted = "Zaakceptowano po\210\245czenie z klientem:";
inline constexpr std::string_view kEnded = "Zako\344czono po\210\245czenie z klientem.";
inline constexpr std::string_view kBroken = "Po\210\245czenie z klientem zosta\210o zerwane!";
inline constexpr std::string_view kWaitingNext = "Trwa oczekiwanie na nowe po\210\245czenie...";
inline constexpr std::string_view kSocketClosed = "Gniazdo zamkni\251te!";
inline constexpr std::string_view kCloseFailed = "Nie uda\210o si\251 zamkn\245\206 gniazda!";
inline constexpr std::string_view kUnloaded = "Biblioteka Winsock wy\210adowana!";
inline constexpr std::string_view kRestartPrompt =
    ":: Wci\230nij ESC aby zako\344czy\206 lub inny klawisz aby zrestartowa\206 ::";
// The start of the report line, before its count.
inline constexpr std::string_view kReportStart = "Odebrano i odes\210ano ";
inline constexpr char kShade = '\261';  // the banner's blocks
inline constexpr char kRule = '\304';   // a rule line's glyph

}  // namespace cp852

// How a screen spells the program's code page 852 text.
using Spelling = std::string (*)(std::string_view cp852);
// The bytes as they are, for a test that reads what the program wrote.
std::string AsWritten(std::string_view cp852);
// UTF-8 of what a console shows for each byte, from the program's glyph table: the Linux
// terminal, and Wine's console for what is written through the console device.
std::string ConsoleText(std::string_view cp852);

// "Odebrano i odesłano N bajtów".
std::string ReportLine(int count, Spelling spelling = ConsoleText);
// "Funkcja NAME() zakończona błędem nr [N]".
std::string FailedCall(std::string_view name, int error, Spelling spelling = ConsoleText);
// "Zapis na standardowe wyjście zakończony błędem nr [N], dziennik przerwany": the console's line
// when a write to standard output (the log) has failed.
std::string StandardOutputFailed(int error, Spelling spelling = ConsoleText);
// The 80 full stops of the dotted separator and the 80 glyphs of a rule line.
std::string DottedRow();
std::string RuleRow(Spelling spelling = ConsoleText);
// Text that starts at column 16, after two tabs.
std::string Indented(std::string_view text);
// A row of a client's text in a redirected log (UTF-8): the client's mark, then the row.
std::string ClientLogRow(std::string_view row);
// Whether a row of a redirected log is a client's: it begins with the client's mark.
bool IsClientLogRow(std::string_view row);
// The row of the port in a redirected log: its label at column 16, then the digits.
std::string LogPortRow(std::string_view digits);

// Occurrences of text in haystack, not overlapping.
int CountIn(std::string_view haystack, std::string_view text);

// The texts as the Linux terminal shows them, UTF-8.
inline const std::string kTitle = ConsoleText(cp852::kTitle);
inline const std::string kBannerText = ConsoleText(cp852::kBannerText);
inline const std::string kLoaded = ConsoleText(cp852::kLoaded);
inline const std::string kPortPrompt = ConsoleText(cp852::kPortPrompt);
inline const std::string kWaiting = ConsoleText(cp852::kWaiting);
inline const std::string kListening = ConsoleText(cp852::kListening);
inline const std::string kAccepted = ConsoleText(cp852::kAccepted);
inline const std::string kEnded = ConsoleText(cp852::kEnded);
inline const std::string kBroken = ConsoleText(cp852::kBroken);
inline const std::string kWaitingNext = ConsoleText(cp852::kWaitingNext);
inline const std::string kSocketClosed = ConsoleText(cp852::kSocketClosed);
inline const std::string kCloseFailed = ConsoleText(cp852::kCloseFailed);
inline const std::string kUnloaded = ConsoleText(cp852::kUnloaded);
inline const std::string kRestartPrompt = ConsoleText(cp852::kRestartPrompt);

// Palette indexes of the console's colours on the terminal.
inline constexpr int kPaletteDefault = -1;  // the terminal's own colour
inline constexpr int kPaletteBlack = 0;
inline constexpr int kPaletteLightGrey = 7;
inline constexpr int kPaletteDarkGrey = 8;
inline constexpr int kPaletteBrightRed = 9;
inline constexpr int kPaletteBrightGreen = 10;
inline constexpr int kPaletteBrightYellow = 11;
inline constexpr int kPaletteBrightBlue = 12;
inline constexpr int kPaletteBrightWhite = 15;

}  // namespace testing_support
