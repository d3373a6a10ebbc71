// A clock for tests, linked in place of the real one. It starts where it was set last and moves
// on by one millisecond after every reading, so that a stamp taken at the end of a second shows
// whether it came from one reading or from two.
#pragma once

// Sets what the next LocalClock returns: "HH:MM:SS" (8 characters) and the milliseconds.
void SetFakeClock(const char* time_text, unsigned short milliseconds);
