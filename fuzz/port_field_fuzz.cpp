// Any key sequence through the digits-only port field. The console layer is replaced by doubles:
// keys come from the fuzz input (then a digit and Enter, so that every field ends), printf's text
// is caught in a buffer, and nothing touches a terminal. A small model of the field predicts the
// digits it returns and which key ends it; a model of the screen's row checks that the field shows
// exactly those digits and never writes outside its own cells.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/presentation.h"

namespace {

constexpr int kEnter = 13;
constexpr int kBackspace = 8;

struct FieldRun {
    std::vector<int> keys;  // what ReadKey gives, in order
    std::size_t next_key = 0;
    std::string shown;  // everything printed to standard output
};

FieldRun& Run() {
    static FieldRun run;
    return run;
}

[[noreturn]] void Fail(const char* what, int value) {
    std::fprintf(stderr, "port field fuzz: %s (%d)\n", what, value);
    std::abort();
}

ssize_t CatchOutput(void* /*cookie*/, const char* bytes, std::size_t n) {
    Run().shown.append(bytes, n);
    return static_cast<ssize_t>(n);
}

// Keys from the input bytes: 0 and 224 are the leads of keys without a character and take the
// next byte as the choice of the extended code that follows them.
std::vector<int> KeysFrom(const std::uint8_t* data, std::size_t size) {
    static constexpr int kFunctionCodes[] = {59, 60, 61, 62, 63, 64, 65, 66, 67, 68};
    static constexpr int kExtendedCodes[] = {71, 72, 73, 75, 77, 79, 80, 81, 82, 83, 133, 134};
    std::vector<int> keys;
    for (std::size_t i = 0; i < size; ++i) {
        const int byte = data[i];
        keys.push_back(byte);
        if (byte == 0 || byte == 224) {
            const std::size_t choice = i + 1 < size ? data[++i] : 0;
            keys.push_back(byte == 0 ? kFunctionCodes[choice % std::size(kFunctionCodes)]
                                     : kExtendedCodes[choice % std::size(kExtendedCodes)]);
        }
    }
    keys.push_back('1');
    keys.push_back(kEnter);
    return keys;
}

// The field as a list of digits: a digit goes in while there is room, Backspace takes the last
// one out, Enter ends a field that is not empty. Returns how many keys the field reads.
std::size_t ModelField(const std::vector<int>& keys, int width, std::string& digits) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // A lead and its extended code are two reads of non-digit keys: neither changes the field.
        const int key = keys[i];
        if (key >= '0' && key <= '9') {
            if (static_cast<int>(digits.size()) < width) {
                digits.push_back(static_cast<char>(key));
            }
        } else if (key == kBackspace) {
            if (!digits.empty()) {
                digits.pop_back();
            }
        } else if (key == kEnter && !digits.empty()) {
            return i + 1;
        }
    }
    Fail("the model's field never ended", width);
}

// Replays the field's output on one screen row. Cell 0 is the blank that ends the prompt; the
// field's cells are 1 to width, and the cursor may stand just after them.
void CheckScreen(const std::string& shown, int width, const std::string& digits) {
    std::string cells(static_cast<std::size_t>(width) + 2, ' ');
    int cursor = 1;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        if (c == '\r') {
            if (i + 1 != shown.size()) {
                Fail("output after the field's Enter", static_cast<int>(i));
            }
            cursor = 0;
        } else if (c == '\b') {
            if (--cursor < 0) {
                Fail("the field moved back past the prompt", 0);
            }
        } else {
            if (cursor > width) {
                Fail("the field wrote past its last cell", cursor);
            }
            cells[static_cast<std::size_t>(cursor++)] = c;
        }
    }
    if (shown.empty() || shown.back() != '\r') {
        Fail("the field did not end with a carriage return", static_cast<int>(shown.size()));
    }
    std::string expected = " " + digits;
    expected.resize(static_cast<std::size_t>(width) + 2, ' ');
    if (cells != expected) {
        std::fprintf(stderr, "shown [%s], expected [%s]\n", cells.c_str(), expected.c_str());
        Fail("the field shows other than its digits", width);
    }
}

}  // namespace

// The console layer the presentation rests on.
int ReadKey() {
    FieldRun& run = Run();
    if (run.next_key == run.keys.size()) {
        Fail("the field read past its ending Enter", static_cast<int>(run.next_key));
    }
    return run.keys[run.next_key++];
}

int ConsolePrint(const char* /*format*/, ...) {
    Fail("the field wrote to the console device", 0);
}

ClockReading LocalClock() {
    return {"12:34:56", 789};
}

namespace win {

HANDLE GetStdHandle(DWORD /*which*/) {
    return nullptr;
}

BOOL SetConsoleTextAttribute(HANDLE /*console*/, WORD /*attribute*/) {
    return 1;
}

}  // namespace win

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    cookie_io_functions_t functions{};
    functions.write = CatchOutput;
    FILE* stream = fopencookie(nullptr, "w", functions);
    if (stream == nullptr) {
        Fail("cannot catch standard output", 0);
    }
    setvbuf(stream, nullptr, _IONBF, 0);
    stdout = stream;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const int width = data[0] % 8 + 1;
    FieldRun& run = Run();
    run.keys = KeysFrom(data + 1, size - 1);
    run.next_key = 0;
    run.shown.clear();

    std::string digits;
    const std::size_t keys_read = ModelField(run.keys, width, digits);

    // Exactly width + 1 bytes, so that the address sanitizer sees any write past the field.
    std::vector<char> buffer(static_cast<std::size_t>(width) + 1, 'x');
    ReadDigits(width, buffer.data());
    std::fflush(stdout);

    if (run.next_key != keys_read) {
        Fail("the field ended at another key than the model's", static_cast<int>(run.next_key));
    }
    const void* end = std::memchr(buffer.data(), '\0', buffer.size());
    if (end == nullptr) {
        Fail("the field's text has no zero byte", width);
    }
    const std::string returned(buffer.data());
    if (returned != digits) {
        std::fprintf(stderr, "returned [%s], expected [%s]\n", returned.c_str(), digits.c_str());
        Fail("the field holds other digits than the model's", width);
    }
    CheckScreen(run.shown, width, digits);
    return 0;
}
