// The keys both sides of the console layer are checked with, one table for both: for each key,
// what a terminal sends for it (the Linux side decodes that), the input event a Windows console
// gives for it (the Windows side reads that), and the codes ReadKey gives on either side.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace testing_support {

// A console key event as the Windows side reads it (KEY_EVENT_RECORD): the virtual key, the scan
// code, the character in Unicode (0 for none), the modifier and lock flags, and whether the key
// went down or up.
struct ConsoleKeyEvent {
    int virtual_key;
    int scan_code;
    int character;
    int control_state;
    bool down = true;
};

struct KeyCase {
    const char* name;
    // What a terminal sends for the key; none where a terminal has no way to send it (a key going
    // up, a modifier or lock key alone, keys a terminal sends as something else).
    std::optional<std::string_view> terminal;
    // The console's event for the key; none where the console gives the key in another form.
    std::optional<ConsoleKeyEvent> event;
    std::vector<int> codes;  // none: the key gives no code, and ReadKey waits for the next
    // The event's second half, for a character outside the Basic Multilingual Plane, which the
    // console gives as a surrogate pair in two events.
    std::optional<ConsoleKeyEvent> second_event = std::nullopt;
};

namespace console_keys {

// Virtual keys, scan codes and flags of the console's key events, by their Windows names.
constexpr int VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11,
              VK_MENU = 0x12, VK_PAUSE = 0x13, VK_CAPITAL = 0x14, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
              VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25,
              VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D, VK_DELETE = 0x2E,
              VK_LWIN = 0x5B, VK_RWIN = 0x5C, VK_APPS = 0x5D, VK_F1 = 0x70, VK_NUMLOCK = 0x90,
              VK_SCROLL = 0x91, VK_OEM_PLUS = 0xBB, VK_OEM_COMMA = 0xBC, VK_OEM_PERIOD = 0xBE,
              VK_OEM_2 = 0xBF;
constexpr int RIGHT_ALT = 0x1, LEFT_ALT = 0x2, RIGHT_CTRL = 0x4, LEFT_CTRL = 0x8, SHIFT = 0x10,
              NUMLOCK_ON = 0x20, SCROLLLOCK_ON = 0x40, CAPSLOCK_ON = 0x80, ENHANCED = 0x100;

constexpr int E = 224;  // lead code of the arrows, the navigation block, F11 and F12
constexpr int F = 0;    // lead code of F1-F10 and the other keys without a character

// A key going down, and the same key going up.
constexpr ConsoleKeyEvent Down(int virtual_key, int scan_code, int character, int state) {
    return {virtual_key, scan_code, character, state, true};
}
constexpr ConsoleKeyEvent Up(ConsoleKeyEvent event) {
    event.down = false;
    return event;
}

// The function keys: F1-F4 as xterm sends them (SS3), F5-F12 as CSI number ~.
inline std::vector<KeyCase> FunctionKeyCases() {
    static const char* const kNames[12] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                           "F7", "F8", "F9", "F10", "F11", "F12"};
    static const char* const kSequences[12] = {"\033OP",   "\033OQ",   "\033OR",   "\033OS",
                                               "\033[15~", "\033[17~", "\033[18~", "\033[19~",
                                               "\033[20~", "\033[21~", "\033[23~", "\033[24~"};
    const int scan_codes[12] = {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88};
    const std::vector<int> codes[12] = {{F, 59}, {F, 60}, {F, 61}, {F, 62}, {F, 63},  {F, 64},
                                        {F, 65}, {F, 66}, {F, 67}, {F, 68}, {E, 133}, {E, 134}};
    std::vector<KeyCase> cases;
    for (int i = 0; i < 12; ++i) {
        cases.push_back({kNames[i], kSequences[i], Down(VK_F1 + i, scan_codes[i], 0, 0), codes[i]});
    }
    return cases;
}

}  // namespace console_keys

// Every case: the whole key table, keys whose code would collide with a digit, Enter or Backspace
// if a scan code were given, keys with a character, and events that give no code at all.
inline std::vector<KeyCase> KeyCases() {
    using namespace console_keys;
    std::vector<KeyCase> cases = {
        {"Up", "\033[A", Down(VK_UP, 72, 0, ENHANCED), {E, 72}},
        {"Down", "\033[B", Down(VK_DOWN, 80, 0, ENHANCED), {E, 80}},
        {"Right", "\033[C", Down(VK_RIGHT, 77, 0, ENHANCED), {E, 77}},
        {"Left", "\033[D", Down(VK_LEFT, 75, 0, ENHANCED), {E, 75}},
        {"Home", "\033[H", Down(VK_HOME, 71, 0, ENHANCED), {E, 71}},
        {"End", "\033[F", Down(VK_END, 79, 0, ENHANCED), {E, 79}},
        {"PgUp", "\033[5~", Down(VK_PRIOR, 73, 0, ENHANCED), {E, 73}},
        {"PgDn", "\033[6~", Down(VK_NEXT, 81, 0, ENHANCED), {E, 81}},
        {"Ins", "\033[2~", Down(VK_INSERT, 82, 0, ENHANCED), {E, 82}},
        {"Del", "\033[3~", Down(VK_DELETE, 83, 0, ENHANCED), {E, 83}},
        {"Up on the keypad, Num Lock off", "\033[A", Down(VK_UP, 72, 0, 0), {E, 72}},
        {"Ctrl+Right", "\033[1;5C", Down(VK_RIGHT, 77, 0, ENHANCED | LEFT_CTRL), {E, 77}},
        {"Shift+Del", "\033[3;2~", Down(VK_DELETE, 83, 0, ENHANCED | SHIFT), {E, 83}},
        {"Ctrl+Space", std::string_view("\0", 1), Down(VK_SPACE, 57, 0, LEFT_CTRL), {F, 3}},
        {"Ctrl+@", std::string_view("\0", 1), Down('2', 3, 0, LEFT_CTRL | SHIFT), {F, 3}},
        // Keys without a character whose scan codes are the codes of digits (Ctrl+, would be 3,
        // Ctrl+. 4), of Backspace (the 7 key) and of Enter (=). A terminal sends them as xterm's
        // modifyOtherKeys sequences (CSI 27 ; modifiers ; character ~).
        {"Ctrl+,", "\033[27;5;44~", Down(VK_OEM_COMMA, 51, 0, LEFT_CTRL), {F, 255}},
        {"Ctrl+.", "\033[27;5;46~", Down(VK_OEM_PERIOD, 52, 0, LEFT_CTRL), {F, 255}},
        {"Ctrl+/", "\033[27;5;47~", Down(VK_OEM_2, 53, 0, LEFT_CTRL), {F, 255}},
        {"Ctrl+, as CSI u (kitty, foot)", "\033[44;5u", std::nullopt, {F, 255}},
        {"Ctrl+Alt+B", "\033[27;7;98~", Down('B', 48, 0, LEFT_CTRL | LEFT_ALT), {F, 255}},
        {"Ctrl+Alt+N", "\033[27;7;110~", Down('N', 49, 0, LEFT_CTRL | LEFT_ALT), {F, 255}},
        {"Ctrl+Alt+M", "\033[27;7;109~", Down('M', 50, 0, LEFT_CTRL | LEFT_ALT), {F, 255}},
        {"Ctrl+7", "\033[27;5;55~", Down('7', 8, 0, LEFT_CTRL), {F, 255}},
        {"Ctrl+=", "\033[27;5;61~", Down(VK_OEM_PLUS, 13, 0, LEFT_CTRL), {F, 255}},
        {"Menu", "\033[29~", Down(VK_APPS, 93, 0, ENHANCED), {F, 255}},
        {"Pause", std::nullopt, Down(VK_PAUSE, 69, 0, 0), {F, 255}},
        // Wine's console gives a key it cannot map (Ctrl+, typed on a terminal) with neither a
        // virtual key nor a scan code: still a key.
        {"a key without virtual key or scan code",
         std::nullopt,
         Down(0, 0, 0, LEFT_CTRL),
         {F, 255}},
        // Keys with a character give the character, modifiers or not.
        {"a", "a", Down('A', 30, 'a', 0), {'a'}},
        {"7", "7", Down('7', 8, '7', 0), {'7'}},
        {"Enter", "\r", Down(VK_RETURN, 28, 13, 0), {13}},
        {"Backspace", "\x7F", Down(VK_BACK, 14, 8, 0), {8}},
        {"Tab", "\t", Down(VK_TAB, 15, 9, 0), {9}},
        {"Shift+Tab", "\033[Z", Down(VK_TAB, 15, 9, SHIFT), {9}},
        {"Esc", "\033", Down(VK_ESCAPE, 1, 27, 0), {27}},
        {"Esc given without its character", std::nullopt, Down(VK_ESCAPE, 1, 0, 0), {27}},
        {"Ctrl+C", "\x03", Down('C', 46, 3, LEFT_CTRL), {3}},
        {"Alt+x", "\033x", Down('X', 45, 'x', LEFT_ALT), {'x'}},
        {"AltGr+L: small l with stroke",
         "\xC5\x82",
         Down('L', 38, 0x142, LEFT_CTRL | RIGHT_ALT),
         {0x88}},
        // A character code page 852 lacks gives '?', never a look-alike from the code page: no
        // digit for a superscript, a fraction or a fullwidth digit, one '?' for a pair.
        {"superscript two", "\xC2\xB2", Down(0, 0, 0xB2, 0), {'?'}},
        {"one half", "\xC2\xBD", Down(0, 0, 0xBD, 0), {'?'}},
        {"fullwidth three", "\xEF\xBC\x93", Down(0, 0, 0xFF13, 0), {'?'}},
        {"a character beyond the Basic Multilingual Plane (a surrogate pair)",
         "\xF0\x9D\x9F\x90",  // U+1D7D0, mathematical bold digit two
         Down(0, 0, 0xD835, 0),
         {'?'},
         Down(0, 0, 0xDFD0, 0)},
        // No code: keys going up, modifier and lock keys alone.
        {"a going up", std::nullopt, Up(Down('A', 30, 'a', 0)), {}},
        {"Up going up", std::nullopt, Up(Down(VK_UP, 72, 0, ENHANCED)), {}},
        {"Ctrl+, going up", std::nullopt, Up(Down(VK_OEM_COMMA, 51, 0, LEFT_CTRL)), {}},
        {"Shift", std::nullopt, Down(VK_SHIFT, 42, 0, SHIFT), {}},
        {"right Shift", std::nullopt, Down(VK_SHIFT, 54, 0, SHIFT), {}},
        {"Ctrl", std::nullopt, Down(VK_CONTROL, 29, 0, LEFT_CTRL), {}},
        {"right Ctrl", std::nullopt, Down(VK_CONTROL, 29, 0, ENHANCED | RIGHT_CTRL), {}},
        {"Alt", std::nullopt, Down(VK_MENU, 56, 0, LEFT_ALT), {}},
        {"AltGr", std::nullopt, Down(VK_MENU, 56, 0, ENHANCED | RIGHT_ALT | LEFT_CTRL), {}},
        {"left Windows key", std::nullopt, Down(VK_LWIN, 91, 0, ENHANCED), {}},
        {"right Windows key", std::nullopt, Down(VK_RWIN, 92, 0, ENHANCED), {}},
        {"Caps Lock", std::nullopt, Down(VK_CAPITAL, 58, 0, CAPSLOCK_ON), {}},
        {"Num Lock", std::nullopt, Down(VK_NUMLOCK, 69, 0, ENHANCED | NUMLOCK_ON), {}},
        {"Scroll Lock", std::nullopt, Down(VK_SCROLL, 70, 0, SCROLLLOCK_ON), {}},
    };
    const std::vector<KeyCase> function_keys = FunctionKeyCases();
    cases.insert(cases.begin() + 10, function_keys.begin(), function_keys.end());
    return cases;
}

}  // namespace testing_support
