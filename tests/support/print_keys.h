// The key-reading half of the console test drivers, on both platforms: prints "KEYS", then
// "KEY n" for every code ReadKey gives, until 'q' or a bounded number of keys.
#pragma once

#include <cstdio>

#include "platform/console_services.h"

namespace testing_support {

// Returns 0 after 'q', 2 when the bound ran out first.
inline int PrintKeysUntilQ() {
    constexpr int kMaxKeys = 1000;
    std::printf("KEYS\n");
    for (int i = 0; i < kMaxKeys; ++i) {
        const int key = ReadKey();
        std::printf("KEY %d\n", key);
        if (key == 'q') {
            return 0;
        }
    }
    return 2;
}

}  // namespace testing_support
