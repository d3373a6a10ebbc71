// The console double: ConsolePrint's text on standard output, keys from a script.
#include "fake_console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/console_services.h"

namespace {

constexpr int kEscape = 27;

struct Keys {
    std::string pending;
    std::size_t next = 0;
};

Keys& TheKeys() {
    static Keys keys;
    return keys;
}

}  // namespace

void SetFakeKeys(std::string keys) {
    TheKeys() = Keys{std::move(keys), 0};
}

namespace win {

HANDLE GetStdHandle(DWORD /*which*/) {
    return nullptr;
}

BOOL SetConsoleTextAttribute(HANDLE /*console*/, WORD /*attribute*/) {
    return 1;
}

BOOL SetConsoleTitleA(const char* /*title*/) {
    return 1;
}

}  // namespace win

int ConsolePrint(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const int written = std::vprintf(format, arguments);
    va_end(arguments);
    return written;
}

void LabelLogRow(const char* /*label*/) {}  // the log's alone: nothing in the capture

int ReadKey() {
    Keys& keys = TheKeys();
    if (keys.next >= keys.pending.size()) {
        return kEscape;
    }
    return static_cast<unsigned char>(keys.pending[keys.next++]);
}
