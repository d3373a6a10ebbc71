// The clock double: set from a test, a millisecond on at every reading.
#include "fake_clock.h"

#include <cstdio>

#include "platform/console_services.h"

namespace {

constexpr long kMillisecondsPerDay = 24L * 60 * 60 * 1000;

// The time of day of the next reading, in milliseconds since midnight.
long& NextReading() {
    static long next = 0;
    return next;
}

}  // namespace

void SetFakeClock(const char* time_text, unsigned short milliseconds) {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (std::sscanf(time_text, "%2d:%2d:%2d", &hours, &minutes, &seconds) != 3) {
        hours = minutes = seconds = 0;
    }
    NextReading() = ((hours * 60L + minutes) * 60L + seconds) * 1000L + milliseconds % 1000;
}

ClockReading LocalClock() {
    long& next = NextReading();
    const long now = next;
    next = (next + 1) % kMillisecondsPerDay;
    const int seconds = static_cast<int>(now / 1000);
    const auto two_digits = [](char* at, int value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    ClockReading reading{};
    two_digits(reading.time_text, seconds / 3600);
    reading.time_text[2] = ':';
    two_digits(reading.time_text + 3, seconds / 60 % 60);
    reading.time_text[5] = ':';
    two_digits(reading.time_text + 6, seconds % 60);
    reading.time_text[8] = '\0';
    reading.milliseconds = static_cast<unsigned short>(now % 1000);
    return reading;
}
