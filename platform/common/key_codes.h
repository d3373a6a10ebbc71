// The codes ReadKey gives for keys without a character, on both sides of the console layer: a
// lead code, then the key's extended code at the next read. The Windows side finds them by the
// key event's virtual key, the Linux side by the sequence the terminal sends; neither side has a
// number of its own, so both give the same code for the same key.
#pragma once

namespace key_codes {

constexpr int kFunctionKeyLead = 0;    // F1-F10, and every key below with lead 0
constexpr int kExtendedKeyLead = 224;  // the arrows, the navigation block, F11 and F12

struct ExtendedKey {
    int lead;
    int code;
};

// The PC keyboard's codes, as a Windows console program has always read them.
constexpr ExtendedKey kHome = {kExtendedKeyLead, 71};
constexpr ExtendedKey kUp = {kExtendedKeyLead, 72};
constexpr ExtendedKey kPageUp = {kExtendedKeyLead, 73};
constexpr ExtendedKey kLeft = {kExtendedKeyLead, 75};
constexpr ExtendedKey kRight = {kExtendedKeyLead, 77};
constexpr ExtendedKey kEnd = {kExtendedKeyLead, 79};
constexpr ExtendedKey kDown = {kExtendedKeyLead, 80};
constexpr ExtendedKey kPageDown = {kExtendedKeyLead, 81};
constexpr ExtendedKey kInsert = {kExtendedKeyLead, 82};
constexpr ExtendedKey kDelete = {kExtendedKeyLead, 83};

// F1-F12, F1 first. F11 and F12 came later to the PC keyboard than the others, with lead 224.
constexpr ExtendedKey kFunctionKeys[12] = {
    {kFunctionKeyLead, 59}, {kFunctionKeyLead, 60},  {kFunctionKeyLead, 61},
    {kFunctionKeyLead, 62}, {kFunctionKeyLead, 63},  {kFunctionKeyLead, 64},
    {kFunctionKeyLead, 65}, {kFunctionKeyLead, 66},  {kFunctionKeyLead, 67},
    {kFunctionKeyLead, 68}, {kExtendedKeyLead, 133}, {kExtendedKeyLead, 134},
};

// The keys a terminal sends as a NUL byte (Ctrl+Space, Ctrl+@).
constexpr ExtendedKey kCtrlSpace = {kFunctionKeyLead, 3};

// Every other key that has no character: one code of its own, whatever the key.
constexpr ExtendedKey kUnknownKey = {kFunctionKeyLead, 255};

// Every code above, for checks that go through them all.
// clang-format off
constexpr ExtendedKey kEveryKey[] = {
    kHome, kUp, kPageUp, kLeft, kRight, kEnd, kDown, kPageDown, kInsert, kDelete,
    kFunctionKeys[0], kFunctionKeys[1], kFunctionKeys[2], kFunctionKeys[3], kFunctionKeys[4],
    kFunctionKeys[5], kFunctionKeys[6], kFunctionKeys[7], kFunctionKeys[8], kFunctionKeys[9],
    kFunctionKeys[10], kFunctionKeys[11], kCtrlSpace, kUnknownKey,
};
// clang-format on

// The port field takes an extended code like a typed key: no key without a character may read
// as a digit, Enter or Backspace there.
constexpr bool NoneIsTakenByThePortField() {
    for (const ExtendedKey& key : kEveryKey) {
        if ((key.code >= '0' && key.code <= '9') || key.code == 13 || key.code == 8) {
            return false;
        }
    }
    return true;
}
static_assert(NoneIsTakenByThePortField());

}  // namespace key_codes
