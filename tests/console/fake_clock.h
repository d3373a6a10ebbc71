// A clock for tests, linked in place of the real one: it reads whatever was set last.
#pragma once

// Sets what LocalClock returns from now on: "HH:MM:SS" (8 characters) and the milliseconds.
void SetFakeClock(const char* time_text, unsigned short milliseconds);
