// What the operator sees: the banner, the status-line stamp, rule lines and the port field.
#pragma once

#include "platform/code_page_852.h"
#include "platform/console_services.h"

// Colour attributes: foreground in the low four bits (blue 1, green 2, red 4, bright 8).
constexpr WORD kLightGrey = 7;
constexpr WORD kDarkGrey = 8;
constexpr WORD kBrightRed = 12;
constexpr WORD kBrightWhite = 15;

// Paints the five-row ECHO banner with its texts, in the current colour.
void ShowBanner();

// Opens a status line: the local time, its milliseconds and "»»" in `colour`, then a tab to
// column 16. Leaves the colour light grey for the message that follows.
void PrintStamp(WORD colour);

// Prints `count` rule glyphs in `colour`, with no line end, and leaves the colour bright white.
void PrintRule(int count, WORD colour);

// The digits-only field of `width` cells at the cursor. Returns once Enter ends a field holding at
// least one digit; `buffer` (width + 1 chars) then holds the digits and a zero byte.
void ReadDigits(int width, char* buffer);
