// What the operator sees: the banner, the stamp, rule lines and the port field.
#include "console/presentation.h"

#include <cstdio>

namespace {

constexpr int kBackspace = 8;
constexpr int kEnter = 13;
constexpr char kSpinner[4] = {'|', '/', '-', '\\'};

bool IsDigit(int key) {
    return key >= '0' && key <= '9';
}

}  // namespace

void ShowBanner() {
    constexpr int b = glyph::kShade;
    ConsolePrint("\n\n\t\t%c%c%c%c%c%c  %c%c%c%c  %c%c  %c%c  %c%c%c%c    SERWER US%cUGI ECHO", b,
                 b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, glyph::kCapitalLStroke);
    ConsolePrint("\n\t\t%c%c     %c%c  %c%c %c%c  %c%c %c%c  %c%c         jednow%ctkowy", b, b, b,
                 b, b, b, b, b, b, b, b, b, b, b, glyph::kSmallAOgonek);
    ConsolePrint("\n\t\t%c%c%c%c   %c%c     %c%c%c%c%c%c %c%c  %c%c", b, b, b, b, b, b, b, b, b, b,
                 b, b, b, b, b, b);
    ConsolePrint("\n\t\t%c%c     %c%c  %c%c %c%c  %c%c %c%c  %c%c     Quellmar", b, b, b, b, b, b,
                 b, b, b, b, b, b, b, b);
    ConsolePrint("\n\t\t%c%c%c%c%c%c  %c%c%c%c  %c%c  %c%c  %c%c%c%c              maj 2004\n\n\n",
                 b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b);
}

void PrintStamp(WORD colour) {
    // One reading of the clock for both the time and its milliseconds, so that a stamp taken at
    // a second's boundary cannot show the new milliseconds with the old second.
    const ClockReading now = LocalClock();
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    SetConsoleTextAttribute(console, colour);
    // Three digits, so that the milliseconds read as the fraction of a second they are: 45 ms is
    // ".045", never ".45".
    std::printf("%s.%03d %c%c\t", now.time_text, now.milliseconds, glyph::kGuillemet,
                glyph::kGuillemet);
    SetConsoleTextAttribute(console, kLightGrey);
}

void PrintRule(int count, WORD colour) {
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    SetConsoleTextAttribute(console, colour);
    for (int i = 0; i < count; ++i) {
        ConsolePrint("%c", glyph::kRule);
    }
    SetConsoleTextAttribute(console, kBrightWhite);
}

void ReadDigits(int width, char* buffer) {
    int position = 0;
    int phase = 0;
    for (;;) {
        const int key = ReadKey();
        if (IsDigit(key)) {
            if (position < width) {
                buffer[position++] = static_cast<char>(key);
                std::printf("%c", key);
            } else {
                // A full field takes no more digits; the spinner in its last cell says so.
                if (phase == 4) {
                    phase = 0;
                }
                std::printf("%c", kBackspace);
                std::printf("%c", kSpinner[phase]);
                ++phase;
            }
        } else if (key == kEnter && position > 0) {
            if (position == width) {
                // The spinner may cover the last digit: show it again before the field ends.
                std::printf("%c", kBackspace);
                std::printf("%c", buffer[width - 1]);
            }
            std::printf("%c", kEnter);
            buffer[position] = '\0';
            return;
        } else if (key == kBackspace) {
            std::printf("%c", kBackspace);
            std::printf(" ");
            std::printf("%c", kBackspace);
            if (position == 0) {
                std::printf(" ");  // back onto the field's first cell: the screen is unchanged
            } else {
                --position;
            }
        }
    }
}
