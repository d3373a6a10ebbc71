/*
 * Keeps a single reading that setting overwrites and reading copies out, so time never advances by
 * itself.
 */
#include "fake_clock.h"

#include <cstring>

#include "platform/console.h"

namespace {

ClockReading& FakeReading() {
    static ClockReading reading{"00:00:00", 0};
    return reading;
}

}  // namespace

void SetFakeClock(const char* time_text, unsigned short milliseconds) {
    ClockReading& reading = FakeReading();
    std::strncpy(reading.time_text, time_text, sizeof reading.time_text - 1);
    // strncpy writes no terminator when the text fills the space it was given.
    reading.time_text[sizeof reading.time_text - 1] = '\0';
    reading.milliseconds = milliseconds;
}

ClockReading LocalClock() {
    return FakeReading();
}
