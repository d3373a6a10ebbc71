// Files for tests that run the program with its output redirected: a scratch folder of their own,
// the whole text of a file, and the arguments a run was given, for its failure messages.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The whole content of a file, byte for byte; "" when it cannot be read (a /proc file of a
// process that has gone, a log not yet made).
std::string ReadWholeFile(const std::string& path);

// The arguments each in quotes, for a SCOPED_TRACE: "'--port' '7777' ".
inline std::string QuotedArguments(const std::vector<std::string>& arguments) {
    std::string shown;
    for (const std::string& argument : arguments) {
        shown += "'" + argument + "' ";
    }
    return shown;
}

// The part of a text after the first `from` up to the next `to` (or the text's end); "" when
// `from` is not there.
inline std::string TextBetween(const std::string& text, const std::string& from,
                               const std::string& to) {
    const std::size_t start = text.find(from);
    if (start == std::string::npos) {
        return "";
    }
    const std::size_t end = text.find(to, start + from.size());
    return text.substr(start + from.size(),
                       end == std::string::npos ? std::string::npos : end - start - from.size());
}

// A folder of its own under /tmp for one test's files, removed with everything in it at the end.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Whether the folder was made.
    bool made() const {
        return !path_.empty();
    }
    const std::string& path() const {
        return path_;
    }
    // The path of a file in the folder.
    std::string File(const std::string& name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

}  // namespace testing_support
