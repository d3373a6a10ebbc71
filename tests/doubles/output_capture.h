// Standard output sent to a temporary file while a piece of the server runs, and read back.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace fake_sockets {

// Sends standard output to a temporary file until Take(), which gives back what was written.
class OutputCapture {
  public:
    OutputCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(STDOUT_FILENO);
        if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
            ADD_FAILURE() << "cannot redirect standard output";
        }
    }
    ~OutputCapture() {
        Take();
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string Take() {
        if (saved_ < 0) {
            return text_;
        }
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        if (file_ != nullptr) {
            std::rewind(file_);
            char buffer[4096];
            for (int i = 0; i < 10'000; ++i) {
                const std::size_t got = std::fread(buffer, 1, sizeof buffer, file_);
                if (got == 0) {
                    break;
                }
                text_.append(buffer, got);
            }
            std::fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

}  // namespace fake_sockets
