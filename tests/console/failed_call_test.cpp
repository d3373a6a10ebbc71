// The line a failed pass ends with when no key can be read: the failed call, its number and what
// the number means in both languages, or the number alone where the table has no meaning for it.
#include <string>

#include "gtest/gtest.h"
#include "platform/common/failed_call.h"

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
        {"bind", 10013, " (access denied)", " (odmowa dost\u0119pu)"},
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

}  // namespace
