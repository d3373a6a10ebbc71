// The line a failed pass ends with when no key can be read: the failed call, its number and what
// the number means in both languages, or the number alone where the table has no meaning for it;
// and the tables of error numbers in README.md, the man page and the Windows README.txt, which
// give each number the meaning the program gives it.
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/common/failed_call.h"
#include "support/files.h"

namespace {

TEST(FailedPassLineTest, NamesTheCallItsNumberAndWhatItMeans) {
    const console_text::MissingKeyDevice terminal{"terminal", "terminala", "cannot open /dev/tty",
                                                  "nie mo\u017cna otworzy\u0107 /dev/tty"};
    const std::string tail_english =
        "; no terminal for the restart prompt (cannot open /dev/tty) / ";
    const std::string tail_polish =
        "; brak terminala dla pytania o restart (nie mo\u017cna otworzy\u0107 /dev/tty)\n";
    const struct {
        const char* call;
        int error;
        std::string english;  // after the number
        std::string polish;
    } cases[] = {
        {"bind", 10048, " (address in use)", " (adres w u\u017cyciu)"},
        {"bind", 10049, " (address not available)", " (adres niedost\u0119pny)"},
        {"bind", 10013, " (permission denied)", " (odmowa dost\u0119pu)"},
        {"accept", 10024, " (too many open files)", " (zbyt wiele otwartych plik\u00f3w)"},
        {"socket", 10093, " (Winsock not initialised)",
         " (biblioteka Winsock nie jest za\u0142adowana)"},
        {"listen", 12345, "", ""},  // no meaning: the number alone
        {"accept", 5, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.error));
        char line[512];
        const int length =
            console_text::FormatFailedPassLine(line, sizeof line, {c.call, c.error}, terminal);
        const std::string number = std::to_string(c.error);
        const std::string expected = "serwer-echo: " + std::string(c.call) +
                                     "() failed with error " + number + c.english + tail_english +
                                     c.call + "() zako\u0144czona b\u0142\u0119dem nr " + number +
                                     c.polish + tail_polish;
        ASSERT_EQ(length, static_cast<int>(expected.size()));
        EXPECT_EQ(std::string(line), expected);
    }
}

// The record the socket layer keeps: the last failure, until it is forgotten.
TEST(FailedPassLineTest, TheRecordKeepsTheLastFailureUntilForgotten) {
    console_text::ForgetFailedSocketCall();
    EXPECT_EQ(console_text::LastFailedSocketCall().name, nullptr);
    console_text::RecordFailedSocketCall("bind", 10048);
    console_text::RecordFailedSocketCall("accept", 10024);
    EXPECT_STREQ(console_text::LastFailedSocketCall().name, "accept");
    EXPECT_EQ(console_text::LastFailedSocketCall().error, 10024);
    console_text::ForgetFailedSocketCall();
    EXPECT_EQ(console_text::LastFailedSocketCall().name, nullptr);
}

// The whole text of a file of the source tree, "" when it cannot be read.
std::string SourceFile(const std::string& name) {
    std::ifstream file(std::string(SERWER_ECHO_SOURCE_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// A row of a table of error numbers: the number and what the table says of it.
struct NumberRow {
    int number;
    std::string text;
};

// README.md's table under "Error numbers": "| 10013 | permission denied (...) |".
std::vector<NumberRow> ReadmeRows() {
    std::vector<NumberRow> rows;
    for (const std::string& line : LinesOf(testing_support::TextBetween(
             SourceFile("README.md"), "\n### Error numbers\n", "\n## "))) {
        if (line.starts_with("| 1")) {
            const std::size_t text = line.find("| ", 2) + 2;
            rows.push_back({std::stoi(line.substr(2)), line.substr(text, line.rfind(" |") - text)});
        }
    }
    return rows;
}

// The man page's ERROR NUMBERS: ".B 10013" and, on the next line, "Permission denied (...).".
std::vector<NumberRow> ManPageRows() {
    std::vector<NumberRow> rows;
    const std::vector<std::string> lines = LinesOf(testing_support::TextBetween(
        SourceFile("doc/serwer-echo.1.in"), "\n.SH ERROR NUMBERS\n", "\n.SH "));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].starts_with(".B 1")) {
            rows.push_back({std::stoi(lines[i].substr(3)), lines[i + 1]});
        }
    }
    return rows;
}

// The Windows README.txt's table in one language (the Polish part comes first, before a line of
// dashes): "  10013  odmowa dostępu (...)".
std::vector<NumberRow> WindowsReadmeRows(bool english) {
    const std::string readme = SourceFile("doc/README-windows.txt");
    const std::size_t dashes = readme.find("\n----");
    const std::string part = dashes == std::string::npos ? ""
                             : english                   ? readme.substr(dashes)
                                                         : readme.substr(0, dashes);
    std::vector<NumberRow> rows;
    for (const std::string& line : LinesOf(part)) {
        if (line.size() > 9 && line.starts_with("  1") && line.compare(7, 2, "  ") == 0) {
            rows.push_back({std::stoi(line.substr(2)), line.substr(9)});
        }
    }
    return rows;
}

std::set<int> NumbersOf(const std::vector<NumberRow>& rows) {
    std::set<int> numbers;
    for (const NumberRow& row : rows) {
        numbers.insert(row.number);
    }
    return numbers;
}

// Each row begins with the meaning the program gives its number (with a capital letter in the
// man page's sentences), then ends or explains it in parentheses.
void ExpectTheProgramsMeanings(const std::vector<NumberRow>& rows, bool english, bool capital) {
    ASSERT_FALSE(rows.empty());
    for (const NumberRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.number) + ": " + row.text);
        const console_text::ErrorMeaning* meaning = console_text::FindErrorMeaning(row.number);
        ASSERT_NE(meaning, nullptr) << "the program has no meaning for it";
        std::string wording = english ? meaning->english : meaning->polish;
        if (capital) {
            wording[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(wording[0])));
        }
        EXPECT_TRUE(row.text.starts_with(wording)) << "the program says: " << wording;
        const std::string rest = row.text.substr(std::min(wording.size(), row.text.size()));
        EXPECT_TRUE(rest.empty() || rest == "." || rest.starts_with(" (")) << rest;
    }
}

TEST(ErrorNumberTablesTest, GiveEachNumberTheMeaningTheProgramGives) {
    {
        SCOPED_TRACE("README.md");
        ExpectTheProgramsMeanings(ReadmeRows(), true, false);
    }
    {
        SCOPED_TRACE("doc/serwer-echo.1.in");
        ExpectTheProgramsMeanings(ManPageRows(), true, true);
    }
    for (const bool english : {true, false}) {
        SCOPED_TRACE(english ? "doc/README-windows.txt, English"
                             : "doc/README-windows.txt, Polish");
        ExpectTheProgramsMeanings(WindowsReadmeRows(english), english, false);
    }
}

// The man page lists the numbers README.md does; README.txt gives the same short list in both
// languages, each number one README.md has, among them those the Windows log shows most.
TEST(ErrorNumberTablesTest, ListTheSameNumbers) {
    const std::set<int> readme = NumbersOf(ReadmeRows());
    EXPECT_TRUE(readme.contains(10060));
    EXPECT_EQ(NumbersOf(ManPageRows()), readme);
    const std::set<int> windows = NumbersOf(WindowsReadmeRows(true));
    EXPECT_EQ(NumbersOf(WindowsReadmeRows(false)), windows);
    for (const int number : windows) {
        EXPECT_TRUE(readme.contains(number)) << number;
    }
    for (const int number : {10048, 10049, 10013, 10060, 10054, 10024}) {
        EXPECT_TRUE(windows.contains(number)) << number;
    }
}

}  // namespace
