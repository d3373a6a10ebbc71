// A program running under a pseudo-terminal whose screen is emulated with libvterm, so that
// end-to-end tests can look at exactly what an operator would see.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace testing_support {

struct Cell {
    // UTF-8 of the cell, " " for an empty cell, "" for the right half of a wide character.
    std::string text;
    // Palette index (0-255), -1 for the terminal default, -2 for a direct RGB colour.
    int fg = -1;
    int bg = -1;
    bool bold = false;
    bool reverse = false;
};

struct LaunchOptions {
    int rows = 25;
    int cols = 80;
    std::vector<std::string> env;  // extra NAME=VALUE entries, override inherited ones
    long open_file_limit = -1;     // RLIMIT_NOFILE (soft and hard) in the child when >= 0
    bool redirect_stdout_to_devnull = false;
    std::string working_dir;  // chdir in the child when not empty
};

class TerminalSession {
  public:
    // Starts argv[0] (a path, no PATH lookup) under a new pty. Throws std::runtime_error when the
    // pty cannot be created or the program cannot be started.
    explicit TerminalSession(std::vector<std::string> argv, LaunchOptions options = {});
    // Kills (SIGKILL) and reaps the child if it is still running, closes the master.
    ~TerminalSession();

    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Writes bytes to the pty master, as if typed on the keyboard.
    void Type(std::string_view bytes);
    // Types `first`, pumps for `pause`, then types `second`, as a slow link brings one key's
    // bytes. Returns the time from the start of the first write to the end of the second: a
    // loaded machine may stretch it well past `pause`.
    std::chrono::steady_clock::duration TypeApart(std::string_view first, std::string_view second,
                                                  std::chrono::milliseconds pause);
    // Feeds everything the child writes within `wait` into the emulator and the raw log.
    void Pump(std::chrono::milliseconds wait);
    // Pumps until ready() returns true or the timeout passes; returns the final ready(). ready()
    // is asked again at least every `slice`, also when the child writes nothing meanwhile.
    bool WaitFor(const std::function<bool()>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 std::chrono::milliseconds slice = std::chrono::milliseconds(50));
    // Waits until the screen shows the text somewhere (within a single row).
    bool WaitForText(std::string_view utf8,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Number of non-overlapping occurrences of the text on the screen, rows scanned separately.
    int CountOf(std::string_view utf8) const;
    // First row containing the text, -1 if none.
    int FindRow(std::string_view utf8) const;
    // UTF-8 text of one row, trailing blanks removed.
    std::string Row(int row) const;
    // All rows joined with '\n'.
    std::string Screen() const;
    Cell CellAt(int row, int col) const;
    // Cursor position as (row, col), both from 0.
    std::pair<int, int> Cursor() const;
    // Last title set through OSC 0/2, "" if none.
    std::string Title() const;
    // Whether the alternate screen is active.
    bool AltScreen() const;
    // Every byte the child wrote, in order.
    const std::string& RawOutput() const;
    // Terminal mode of the slave side (tcgetattr on the master).
    termios SlaveMode() const;
    // The bytes typed that the terminal holds for the program to read, as the line discipline
    // has taken them (in line editing, only whole lines count); -1 when it cannot be asked.
    int QueuedInput() const;

    int rows() const {
        return rows_;
    }
    int cols() const {
        return cols_;
    }

    // Exit code, or 128 + signal number when the child was killed by a signal; keeps pumping the
    // output meanwhile. std::nullopt when the child is still running after the timeout.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
    // Sends a signal to the child (ignored once it has been reaped).
    void Signal(int sig);
    // Closes the pty's master side, as a terminal window that is closed: the terminal hangs up.
    // The screen keeps what it showed; nothing more can be typed or read.
    void HangUp();
    // The user and system CPU time the child used, once WaitForExit has reaped it.
    std::optional<std::chrono::microseconds> CpuTime() const;
    pid_t pid() const;

  private:
    friend struct VtermCallbacks;

    void PumpSlice(std::chrono::milliseconds slice);
    void DrainMaster();
    void WriteToMaster(std::string_view bytes, bool pump_while_blocked);

    int rows_;
    int cols_;
    pid_t pid_ = -1;
    int master_fd_ = -1;
    bool output_closed_ = false;
    std::optional<int> exit_status_;
    std::optional<std::chrono::microseconds> cpu_time_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::string raw_output_;
    std::string title_;
    bool alt_screen_ = false;
};

// Whether the program has its terminal in key mode, as it has only while it waits in a key read:
// then Ctrl+C, Ctrl+Z and Ctrl+\\ are keys rather than signals.
bool ReadsKeys(const TerminalSession& session);

// The screen as rows, framed, for a failure's message.
std::string DumpOf(const TerminalSession& session);

}  // namespace testing_support
