// Turns the bytes a terminal sends for keys into the key codes of a Windows console. A key without
// a character gives the codes of platform/common/key_codes.h, which the Windows side gives too.
#pragma once

#include <cstddef>

#include "platform/common/glyphs.h"
#include "platform/common/key_codes.h"

namespace terminal {

struct DecodedKey {
    std::size_t consumed = 0;  // bytes taken; 0 when the bytes so far may begin a longer sequence
    int count = 0;             // key codes given: 1 or 2 whenever a byte is taken
    int codes[2] = {0, 0};     // the character code, or the lead code and the extended code
};

// Decodes the first key in [in, in + n). With `complete` false, bytes that may be the start of a
// longer sequence are left for later (consumed 0); with `complete` true no more bytes are coming
// soon, so a lone ESC is the ESC key. Whenever n > 0 and `complete` is true, at least one byte is
// consumed, and whatever bytes are taken give a key code: every key press is a key.
DecodedKey DecodeKey(const unsigned char* in, std::size_t n, bool complete);

}  // namespace terminal
