// Any byte stream from the terminal through the key decoder, fed as the console's key read feeds
// it: bytes arrive in reads of some size into a 64-byte queue; a key that may still grow waits
// for the next read, and when none comes (or the queue is full) it is decoded as complete. Every
// byte must be taken, every step must make progress, whatever is taken must give a key, only key
// codes a Windows console gives (or the decoder's own code for a sequence it does not know) may
// come out, and an ESC left alone at the end is the ESC key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/unix/keys.h"

namespace {

constexpr std::size_t kQueueSize = 64;

[[noreturn]] void Fail(const char* what, int value) {
    std::fprintf(stderr, "keys fuzz: %s (%d)\n", what, value);
    std::abort();
}

// The extended codes the decoder may give: those of the key table both sides of the console layer
// share, and nothing else.
bool IsKnownExtendedKey(int lead, int code) {
    for (const key_codes::ExtendedKey& key : key_codes::kEveryKey) {
        if (key.lead == lead && key.code == code) {
            return true;
        }
    }
    return false;
}

void CheckKey(const terminal::DecodedKey& key, std::size_t pending) {
    if (key.consumed > pending) {
        Fail("more bytes taken than were there", static_cast<int>(key.consumed));
    }
    switch (key.count) {
        case 0:
            if (key.consumed > 0) {
                Fail("bytes taken without a key", static_cast<int>(key.consumed));
            }
            break;
        case 1:
            if (key.codes[0] < 1 || key.codes[0] > 255) {
                Fail("a character code out of 1-255", key.codes[0]);
            }
            break;
        case 2:
            if (!IsKnownExtendedKey(key.codes[0], key.codes[1])) {
                Fail("an unknown extended key", key.codes[0] * 1000 + key.codes[1]);
            }
            break;
        default:
            Fail("a key count other than 0-2", key.count);
    }
    if (key.count > 0 && key.consumed == 0) {
        Fail("a key given without taking a byte", key.codes[0]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte sets how much one read brings (1-64 bytes); the rest is what the terminal
    // sends.
    const std::size_t read_size = data[0] % kQueueSize + 1;
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;

    unsigned char queue[kQueueSize];
    std::size_t pending = 0;
    std::size_t arrived = 0;
    std::size_t taken = 0;
    // Reads the next bytes into the queue; false when none are left or the queue is full.
    auto read_more = [&]() {
        const std::size_t room = kQueueSize - pending;
        const std::size_t left = length - arrived;
        std::size_t n = read_size < room ? read_size : room;
        n = n < left ? n : left;
        if (n == 0) {
            return false;
        }
        std::memcpy(queue + pending, stream + arrived, n);
        pending += n;
        arrived += n;
        return true;
    };

    // Every step takes a byte or reads one in, so the stream ends within twice its length.
    const std::size_t step_limit = 2 * length + 2;
    for (std::size_t step = 0; taken < length; ++step) {
        if (step > step_limit) {
            Fail("no progress", static_cast<int>(pending));
        }
        if (pending == 0) {
            read_more();
            continue;
        }
        terminal::DecodedKey key = terminal::DecodeKey(queue, pending, false);
        CheckKey(key, pending);
        if (key.consumed == 0) {
            if (read_more()) {
                continue;
            }
            const bool lone_escape = pending == 1 && queue[0] == 0x1B;
            key = terminal::DecodeKey(queue, pending, true);
            CheckKey(key, pending);
            if (key.consumed == 0) {
                Fail("a complete decode took nothing", static_cast<int>(pending));
            }
            if (lone_escape && (key.count != 1 || key.codes[0] != 27)) {
                Fail("a lone ESC is not the ESC key", key.codes[0]);
            }
        }
        pending -= key.consumed;
        taken += key.consumed;
        std::memmove(queue, queue + key.consumed, pending);
    }
    if (taken != length || pending != 0) {
        Fail("bytes left over", static_cast<int>(length - taken));
    }
    return 0;
}
