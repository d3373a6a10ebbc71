// The local time for the stamps, on Windows.
#include <cstdio>

#include "platform/console_services.h"

ClockReading LocalClock() {
    SYSTEMTIME now{};
    GetLocalTime(&now);  // one reading: the time and its milliseconds belong together
    ClockReading reading{};
    std::snprintf(reading.time_text, sizeof reading.time_text, "%02u:%02u:%02u",
                  static_cast<unsigned>(now.wHour % 24), static_cast<unsigned>(now.wMinute % 60),
                  static_cast<unsigned>(now.wSecond % 60));
    reading.milliseconds = static_cast<unsigned short>(now.wMilliseconds % 1000);
    return reading;
}
