// The program's texts as code page 852 bytes and as the screens spell them.
#include "screen_texts.h"

#include "platform/common/glyphs.h"
#include "platform/common/render.h"
#include "support/utf8.h"

namespace testing_support {

std::string AsWritten(std::string_view cp852) {
    return std::string(cp852);
}

std::string ConsoleText(std::string_view cp852) {
    std::string utf8;
    for (const char byte : cp852) {
        // Where char is signed, \210 would index the table at -120; the cast makes it 136.
        AppendUtf8(utf8, console_text::kConsoleGlyphs[static_cast<unsigned char>(byte)]);
    }
    return utf8;
}

std::string ReportLine(int count, Spelling spelling) {
    // The text is joined as code page 852 first and spelled once, so the count passes through the
    // same spelling as the words around it.
    return spelling(std::string(cp852::kReportStart) + std::to_string(count) + " bajt\242w");
}

std::string FailedCall(std::string_view name, int error, Spelling spelling) {
    return spelling("Funkcja " + std::string(name) + "() zako\344czona b\210\251dem nr [" +
                    std::to_string(error) + "]");
}

std::string StandardOutputFailed(int error, Spelling spelling) {
    return spelling("Zapis na standardowe wyj\230cie zako\344czony b\210\251dem nr [" +
                    std::to_string(error) + "], dziennik przerwany");
}

std::string DottedRow() {
    return std::string(80, '.');
}

std::string RuleRow(Spelling spelling) {
    // The 80 counts glyphs before spelling; in UTF-8 the row can be longer in bytes.
    return spelling(std::string(80, cp852::kRule));
}

std::string Indented(std::string_view text) {
    return std::string(16, ' ') + std::string(text);
}

std::string ClientLogRow(std::string_view row) {
    // The mark is put before the row without any spelling, so the row must already be in the log's
    // UTF-8.
    return console_text::kClientRowMark + std::string(row);
}

bool IsClientLogRow(std::string_view row) {
    return row.starts_with(console_text::kClientRowMark);
}

std::string LogPortRow(std::string_view digits) {
    return Indented("Port: " + std::string(digits));
}

int CountIn(std::string_view haystack, std::string_view text) {
    int count = 0;
    // An empty text is found at every position and would never move the search on, so it counts as
    // 0. The search resumes after the whole match: "aa" in "aaa" is found at 0, then sought from
    // 2, and gives 1.
    for (std::size_t at = haystack.find(text); !text.empty() && at != std::string_view::npos;
         at = haystack.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

}  // namespace testing_support
