// The local time for the stamps, on Linux.
#include <time.h>

#include "platform/console_services.h"

ClockReading LocalClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    ClockReading reading{};
    strftime(reading.time_text, sizeof reading.time_text, "%H:%M:%S", &local);
    reading.milliseconds = static_cast<unsigned short>(now.tv_nsec / 1000000);
    return reading;
}
