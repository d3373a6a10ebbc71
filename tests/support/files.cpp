// Scratch folders and whole-file reads for the tests.
#include "files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace testing_support {

// Gathers the file in pieces of up to 64 KiB until read returns 0 or fails, so an error midway
// returns the text read so far.
std::string ReadWholeFile(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[65536];
    // The step limit ends the loop even on a file that never reaches its end.
    for (int step = 0; step < 1'000'000; ++step) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

ScratchFolder::ScratchFolder() {
    char name[] = "/tmp/serwer-echo-test.XXXXXX";
    // mkdtemp writes the chosen name over the X's; on failure path_ stays empty.
    if (mkdtemp(name) != nullptr) {
        path_ = name;
    }
}

ScratchFolder::~ScratchFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing from the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace testing_support
